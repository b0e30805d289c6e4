#pragma once
// Measures elapsed wall time on the monotonic clock.
#include <chrono>

namespace I2 {

class CStopWatch {
public:
    // A new stopwatch is stopped and reads 0.
    CStopWatch() = default;

    // Starts (or restarts) timing from now.
    void Start();
    // Freezes the reading; a stopwatch that never started stays at 0.
    void Stop();
    // Seconds from Start to Stop, or to now while running.
    double GetElapsedSeconds() const;
    double GetElapsedMilliseconds() const { return GetElapsedSeconds() * 1000.0; }
    bool IsRunning() const { return m_running; }

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point m_start{};
    Clock::time_point m_stop{};
    bool m_running = false;
};

}  // namespace I2
