#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <sys/stat.h>
#include <vector>

// The manager's two environment files: the hand-over file it writes for the
// display bridge, and the system-wide file whose keys it imports into its own
// environment.
namespace vexa::manager::EnvironmentFile {

extern const char kGlobalEnvPath[];
extern const char kI965DriverPath[];
extern const char kSwrastDriverPath[];

// One variable: its name, its value, and the line logged when the process's
// own environment refuses it.
struct Variable
{
    QByteArray name;
    QByteArray value;
    const char *setFailedMessage = nullptr;
};

// The GPU answers that choose the driver lines of the hand-over file.
struct GpuFacts
{
    bool preferI965 = false;
    // The first member of the swrast answer.
    bool swrastMode = false;
    bool intelIrisGpu = false;
};

// What the GPU probe answers for the X server's device; without DRI3 every
// answer is no, so no driver override is handed over.
GpuFacts currentGpuFacts();

// The hand-over variables in the order they are written. The driver
// override is one choice: i965 is tried first, and when it is preferred but
// its driver is missing, swrast is not tried. A missing driver file is
// logged.
std::vector<Variable> handOverVariables(const GpuFacts &gpu,
                                        const std::function<bool(const char *path)> &fileExists);

// "NAME=VALUE\n" for each variable, in order.
QByteArray handOverText(const std::vector<Variable> &variables);

// Where this session's hand-over file lies (HandOverFile::path(), which
// the display bridge reads too).
QString handOverPath();

// Sets each variable in the process's environment and writes the hand-over
// file at path, replaced whole through FileWriter, mode 0644, so a reader
// never sees half a file and no one but us can change it. In a folder
// others can write (/tmp), a name another account holds is theirs: it is
// left alone, "Can't open env file!" is logged and nothing is set. A write
// that fails logs that line too, after the writer's. Returns whether the
// file is in place.
bool setAndSave(const QString &path, const std::vector<Variable> &variables);

// Whether a global environment file with this status may feed the
// environment: a regular file owned by root that neither group nor others
// can write.
bool isTrustedGlobalFile(const struct stat &status);

// Every key of every group of the INI file at path, named without its
// group, its value as Latin-1 text. Keys that are empty or contain "=" can
// be no variable's name: they are logged and skipped.
std::vector<Variable> globalVariables(const QString &path);

// Imports the global file at path when it exists and can be trusted.
void importGlobalEnvironment(const QString &path);

} // namespace vexa::manager::EnvironmentFile
