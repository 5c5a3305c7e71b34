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
    const bool was_holding = pacer_.due_us() >= 0;
    std::string now;
    pacer_.offer(std::string_view(data, size), clock_.now_us(), now);
    emit(now);
    if (was_holding || pacer_.due_us() < 0) {
        return;  // the drawer knows its time already, or has nothing to do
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

void TerminalSink::draw_when_due() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        const std::int64_t due_us = pacer_.due_us();
        if (due_us < 0) {
            wake_.wait(lock);
            continue;
        }
        const std::int64_t now_us = clock_.now_us();
        if (now_us < due_us) {
            wake_.wait_for(lock, std::chrono::microseconds(due_us - now_us));
            continue;
        }
        std::string held;
        pacer_.release_due(now_us, held);
        emit(held);
    }
}

void TerminalSink::emit(const std::string& text) {
    if (!text.empty()) {
        out_.write(text.data(), text.size());
    }
}

}  // namespace bklink
