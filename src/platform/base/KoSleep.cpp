/*
 * Sleeps the given number of milliseconds, first writing a trace line with the caller's file and
 * line when the process-wide debug level is 7 or more.
 */
#include "platform/base/KoSleep.h"

#include <chrono>
#include <thread>

#include "platform/base/EvDebug.h"

namespace I2 {

void KOSLEEP_InTeRnAl(uint32_t units, const char* file, int line) {
    // A fresh logger is enough, since the level and the log destination are process-wide, not kept
    // per object.
    EvDebug log;
    if (log.getDebugLevel() >= 7) log.Debug("KOSLEEP", "%u ms at %s:%d", units, file ? file : "?", line);
    std::this_thread::sleep_for(std::chrono::milliseconds(units));
}

}  // namespace I2
