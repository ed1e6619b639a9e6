/*
 * Polls a condition against a steady clock, so changes to the system time do not alter the wait.
 */
#ifndef WDOG_TESTS_TEST_SUPPORT_INL_H
#define WDOG_TESTS_TEST_SUPPORT_INL_H

#include <chrono>
#include <thread>

namespace testing_support {

template <typename Predicate>
bool WaitFor(double seconds, Predicate predicate)
{
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    for (;;) {
        if (predicate()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // The condition may have come true during the last sleep. With 0 seconds it is asked
            // at most twice, without sleeping.
            return predicate();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace testing_support

#endif
