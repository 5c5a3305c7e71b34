#include <iostream>

#include "link/backends/host.hpp"
#include "receiver/recvel.hpp"

int main() {
    bklink::Host host;
    return bklink::recvel_main(host.system(), std::cin);
}
