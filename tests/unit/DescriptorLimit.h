// The process out of descriptors for real: its descriptor limit lowered to
// its lowest free descriptor, so that the next descriptor anyone in the
// process asks for (an accept among them) fails with EMFILE, until relief.
#pragma once

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

class NoDescriptorLeft
{
public:
    NoDescriptorLeft()
    {
        m_valid = ::getrlimit(RLIMIT_NOFILE, &m_previous) == 0;
        const int lowestFree = ::dup(0);
        if (lowestFree >= 0)
            ::close(lowestFree);
        rlimit tight = m_previous;
        tight.rlim_cur = static_cast<rlim_t>(lowestFree);
        m_valid = m_valid && lowestFree >= 0 && ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
        EXPECT_TRUE(m_valid) << "the descriptor limit could not be lowered";
    }

    ~NoDescriptorLeft() { relieve(); }

    NoDescriptorLeft(const NoDescriptorLeft &) = delete;
    NoDescriptorLeft &operator=(const NoDescriptorLeft &) = delete;

    // The limit the process had.
    void relieve()
    {
        if (m_valid) {
            EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &m_previous), 0);
        }
        m_valid = false;
    }

private:
    rlimit m_previous{};
    bool m_valid = false;
};
