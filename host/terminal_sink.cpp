#include "terminal_sink.hpp"

#include <chrono>
#include <system_error>

#include "platform.hpp"

namespace bklink {

bool RedrawPacer::is_redraw(std::string_view chunk) {
    return !chunk.empty() && chunk.back() == '\r' && chunk.find('\n') == std::string_view::npos;
}

void RedrawPacer::offer(std::string_view chunk, std::int64_t now_us, std::string& out) {
    if (!is_redraw(chunk)) {
        release(out);
        out += chunk;
        drawn_ = false;  // the next count starts a line of its own: at once
        return;
    }
    if (!drawn_ || now_us - last_drawn_us_ >= INTERVAL_US) {
        holding_ = false;
        out += chunk;
        drawn_ = true;
        last_drawn_us_ = now_us;
        return;
    }
    held_.assign(chunk);
    holding_ = true;
}

void RedrawPacer::release_due(std::int64_t now_us, std::string& out) {
    if (holding_ && now_us >= due_us()) {
        release(out);
        last_drawn_us_ = now_us;
    }
}

void RedrawPacer::release(std::string& out) {
    if (holding_) {
        out += held_;
        holding_ = false;
    }
}

TerminalSink::TerminalSink(ByteSink& out, MicrosecondClock& clock, bool paced)
    : out_(out), clock_(clock), paced_(paced) {}

TerminalSink::~TerminalSink() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        std::string held;
        pacer_.release(held);
        emit(held);
    }
    wake_.notify_one();
    if (drawer_.joinable()) {
        drawer_.join();
    }
}

void TerminalSink::write(const char* data, std::size_t size) {
    if (!paced_) {
        out_.write(data, size);
        return;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string now;
    pacer_.offer(std::string_view(data, size), clock_.now_us(), now);
    emit(now);
    if (pacer_.due_us() < 0 || (drawer_.joinable() && !drawer_idle_)) {
        return;  // nothing held, or the drawer looks again by itself in time
    }
    if (!drawer_.joinable()) {
        try {
            drawer_ = start_quiet_thread([this] { draw_when_due(); });
        } catch (const std::system_error&) {
            // No thread to be had: every count is drawn as it comes.
            paced_ = false;
            std::string held;
            pacer_.release(held);
            emit(held);
            return;
        }
    }
    wake_.notify_one();
}

// After a draw the drawer stays awake for one interval: a count held
// meanwhile falls due just as that ends, so that while counts keep coming
// the program's thread never has to wake it.  Only once an interval has
// passed without one does it wait to be woken.
void TerminalSink::draw_when_due() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::int64_t awake_until_us = -1;
    while (!stopping_) {
        const std::int64_t due_us = pacer_.due_us();
        if (due_us < 0 && awake_until_us < 0) {
            drawer_idle_ = true;
            wake_.wait(lock);
            drawer_idle_ = false;
            continue;
        }
        const std::int64_t now_us = clock_.now_us();
        const std::int64_t until_us = due_us >= 0 ? due_us : awake_until_us;
        if (now_us < until_us) {
            wake_.wait_for(lock, std::chrono::microseconds(until_us - now_us));
            continue;
        }
        if (due_us < 0) {
            awake_until_us = -1;
            continue;
        }
        std::string held;
        pacer_.release_due(now_us, held);
        emit(held);
        awake_until_us = now_us + RedrawPacer::INTERVAL_US;
    }
}

void TerminalSink::emit(const std::string& text) {
    if (!text.empty()) {
        out_.write(text.data(), text.size());
    }
}

}  // namespace bklink
