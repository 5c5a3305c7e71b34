#include "link/backends/host.hpp"
#include "sender/sendel.hpp"

int main(int argc, char** argv) {
    bklink::Host host;
    return bklink::sendel_main(argc, argv, host.system());
}
