/*
 * Builds the simulated machine around one virtual clock: signals and line losses are queued on it
 * as events, console writes are stamped from it, and drain() runs it on after the program ends.
 */
#include "world.hpp"

#include "platform.hpp"

namespace bklink::testing {

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

void StringSink::write(const char* data, std::size_t size) {
    // Noted before the append, so the offset is the old length: writes of 3 and 2 bytes give
    // offsets 0 and 3.
    writes.push_back({bytes.size(), size, clock_ != nullptr ? clock_->now_ns() : 0});
    bytes.append(data, size);
}

std::vector<std::size_t> StringSink::sizes() const {
    std::vector<std::size_t> out;
    for (const Write& w : writes) {
        out.push_back(w.size);
    }
    return out;
}

World::World(const MachineSetup& m, Encoding encoding)
    : ticks(clock, m.start_tick, m.phase_ns, m.access_ns),
      tick_clock(ticks),
      ports(clock, ticks, m.access_ns),
      sink(&clock),
      out(sink, encoding, Buffering::immediate),
      files(make_system_files()) {
    clock.set_deadline(3600LL * 1'000'000'000);
}

void World::interrupt_at(std::int64_t ns, int signal_number) {
    clock.at(ns, [this, signal_number] { note.signal_number = signal_number; });
}

void World::lose_line_at(std::int64_t ns, std::string device, int os_error, int base) {
    // The event runs after this call has returned, so it owns the device name; it also holds
    // `this`, so the World must stay in place.
    clock.at(ns, [this, device = std::move(device), os_error, base] {
        uart(base).lose_line(device, os_error);
    });
}

void World::drain(std::int64_t ns) {
    const std::int64_t until = clock.now_ns() + ns;
    while (clock.now_ns() < until) {
        // Set anew on each pass, since an event may have replaced it; the hour's limit is gone
        // afterwards.
        clock.set_deadline(INT64_MAX);
        try {
            clock.advance(until - clock.now_ns());
        } catch (const sim::SimDeadline&) {
            // a peer's event set a deadline of its own: drain on
        }
    }
}

}  // namespace bklink::testing
