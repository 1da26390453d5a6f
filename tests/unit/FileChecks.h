// What the unit tests check of files and descriptors, and a fixture with a
// temporary folder of its own. Paths are looked at without following a
// final symbolic link.
#pragma once

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

inline bool exists(const std::string &path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

// The file's type and mode bits; 0 when there is no such file.
inline mode_t typeAndModeOf(const std::string &path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

// The file's mode bits (07777); 0 when there is no such file.
inline mode_t modeOf(const std::string &path)
{
    return typeAndModeOf(path) & 07777;
}

inline bool closeOnExec(int fd)
{
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// An empty file with the mode given.
inline void makeFile(const std::string &path, mode_t mode)
{
    FILE *file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    std::fclose(file);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

class TempFolderTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    std::string path(const std::string &name) const { return dir.path().toStdString() + "/" + name; }

    QTemporaryDir dir;
};
