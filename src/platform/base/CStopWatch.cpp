/*
 * Start sets both marks to now, so a reading begins at 0; Stop freezes the end mark.
 */
#include "platform/base/CStopWatch.h"

namespace I2 {

void CStopWatch::Start() {
    m_start = Clock::now();
    m_stop = m_start;
    m_running = true;
}

void CStopWatch::Stop() {
    if (!m_running) return;
    m_stop = Clock::now();
    m_running = false;
}

double CStopWatch::GetElapsedSeconds() const {
    Clock::time_point end = m_running ? Clock::now() : m_stop;
    return std::chrono::duration<double>(end - m_start).count();
}

}  // namespace I2
