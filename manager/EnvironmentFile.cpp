/*
 * Works out and applies two sets of environment variables. For the hand-over file, currentGpuFacts
 * feeds handOverVariables, and setAndSave puts the resulting list into the process environment and
 * writes it through handOverText as NAME=VALUE lines. That file is replaced in one step inside a
 * folder opened without following links. For the global file, importGlobalEnvironment checks the
 * file's status with isTrustedGlobalFile, then sets whatever globalVariables reads from it. The
 * fileExists callback of handOverVariables leaves the check for a driver file to the caller.
 */
#include "EnvironmentFile.h"

#include "FdIo.h"
#include "FileWriter.h"
#include "HandOverFile.h"
#include "NoFollow.h"
#include "SysLog.h"
#include "UniqueFd.h"
#include "display/GpuInfo.h"

#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <QVariant>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace vexa::manager::EnvironmentFile {

const char kGlobalEnvPath[] = "/var/lib/vexa/vexa-global-env";
// The driver files that decide whether an override is written; handOverVariables passes them to
// fileExists.
const char kI965DriverPath[] = "/usr/lib/x86_64-linux-gnu/dri/i965_dri.so";
const char kSwrastDriverPath[] = "/usr/lib/aarch64-linux-gnu/dri/swrast_dri.so";

namespace {

// In a folder others can write, another account may have taken the name
// before us: what it holds there is not ours to replace (nor, in a sticky
// folder such as /tmp, ours to remove).
bool heldByStranger(int folder, const QByteArray &name)
{
    struct stat folderStatus;
    struct stat status;
    // A folder that others cannot write needs no stranger check, and a folder whose status cannot
    // be read is let through the same way.
    if (::fstat(folder, &folderStatus) != 0 || (folderStatus.st_mode & S_IWOTH) == 0)
        return false;
    // No file of that name, or one that cannot be looked at, belongs to no stranger; with
    // AT_SYMLINK_NOFOLLOW a link is judged by its own owner, not its target's.
    if (::fstatat(folder, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return status.st_uid != ::geteuid();
}

} // namespace

GpuFacts currentGpuFacts()
{
    GpuFacts facts;
    facts.preferI965 = GpuInfo::preferI965();
    facts.swrastMode = GpuInfo::swrastMode();
    facts.intelIrisGpu = GpuInfo::isIntelIrisGpu();
    return facts;
}

std::vector<Variable> handOverVariables(const GpuFacts &gpu,
                                        const std::function<bool(const char *path)> &fileExists)
{
    std::vector<Variable> variables;
    // Always the first line, whatever the GPU answers.
    variables.push_back({"QT_QPA_PLATFORMTHEME", "wiva", "Set env 'QT_QPA_PLATFORMTHEME' failed!"});

    // A driver is forced only when its file is there.
    const auto overrideDriver = [&](const char *path, const char *driver, const char *setFailedMessage) {
        if (fileExists(path))
            variables.push_back({"MESA_LOADER_DRIVER_OVERRIDE", driver, setFailedMessage});
        else
            vexa::SysLog::log(LOG_INFO, "lib dri no found :%s!", path);
    };
    // At most one MESA_LOADER_DRIVER_OVERRIDE line results, so the file never names that variable
    // twice.
    if (gpu.preferI965)
        overrideDriver(kI965DriverPath, "i965", "i965 Set env 'MESA_LOADER_DRIVER_OVERRIDE' failed!");
    else if (gpu.swrastMode)
        overrideDriver(kSwrastDriverPath, "swrast", "swrast Set env 'MESA_LOADER_DRIVER_OVERRIDE' failed!");

    // Independent of the override: an Iris GPU with swrast chosen gets both lines.
    if (gpu.intelIrisGpu)
        variables.push_back({"VEXA_ENV_DRI_DRIVER", "iris", "iris Set env 'VEXA_ENV_DRI_DRIVER' failed!"});
    return variables;
}

QByteArray handOverText(const std::vector<Variable> &variables)
{
    QByteArray text;
    for (const Variable &v : variables)
        text += v.name + '=' + v.value + '\n';
    return text;
}

QString handOverPath()
{
    return QFile::decodeName(vexa::HandOverFile::path());
}

bool setAndSave(const QString &path, const std::vector<Variable> &variables)
{
    // Every way the file cannot be written says the same.
    const auto unusable = [] {
        vexa::SysLog::log(LOG_ERR, "Can't open env file!");
        return false;
    };
    const QString folderPath = vexa::FileWriter::folderOf(path);
    // The name is what follows the last slash; with no slash, lastIndexOf gives -1 and the whole
    // path is the name.
    const QByteArray name = QFile::encodeName(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1));
    vexa::UniqueFd folder(vexa::nofollow::openTrustedFolder(QFile::encodeName(folderPath).toStdString()));
    if (!folder.valid() || heldByStranger(folder.get(), name))
        return unusable();

    // Set just before each line is written, once the file is open.
    const auto fill = [&variables](int out) {
        // fill runs only once replaceAt has the new file open. A folder refused earlier therefore
        // sets nothing, and a variable the environment refuses is logged but still written to the
        // file.
        for (const Variable &v : variables) {
            if (!qputenv(v.name.constData(), v.value))
                vexa::SysLog::log(LOG_ERR, "%s", v.setFailedMessage);
        }
        const QByteArray text = handOverText(variables);
        return vexa::writeAll(out, text.constData(), size_t(text.size()));
    };
    if (!vexa::FileWriter::replaceAt(folder.get(), folderPath, QFile::decodeName(name), fill, 0644))
        return unusable();
    return true;
}

bool isTrustedGlobalFile(const struct stat &status)
{
    // Group or other write bits refuse a root-owned file; read bits do not matter.
    return S_ISREG(status.st_mode) && status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::vector<Variable> globalVariables(const QString &path)
{
    // allKeys gives group/key for a key in a named group, so taking the part after the last slash
    // drops the group. The same key in two groups yields two entries, and whichever is set last
    // wins.
    QSettings settings(path, QSettings::IniFormat);
    settings.setIniCodec("UTF-8");

    std::vector<Variable> variables;
    const QStringList keys = settings.allKeys();
    for (const QString &key : keys) {
        const QString name = key.mid(key.lastIndexOf(QLatin1Char('/')) + 1);
        // An '=' inside a name could not be told apart from the separator of a NAME=VALUE pair.
        if (name.isEmpty() || name.contains(QLatin1Char('='))) {
            vexa::SysLog::log(LOG_ERR, "main: key '%s' of %s can't name a variable, skipped.", key.toUtf8().constData(),
                              QFile::encodeName(path).constData());
            continue;
        }
        // An unquoted value with commas reads as a list; joined again it is
        // the text that was written.
        const QVariant value = settings.value(key);
        const QString text = value.type() == QVariant::StringList ? value.toStringList().join(QLatin1Char(','))
                                                                  : value.toString();
        // No failure message is kept, since importGlobalEnvironment ignores what qputenv returns.
        variables.push_back({name.toUtf8(), text.toLatin1(), nullptr});
    }
    return variables;
}

void importGlobalEnvironment(const QString &path)
{
    const QByteArray file = QFile::encodeName(path);
    struct stat status;
    // A missing file, or one stat cannot reach, is skipped without a log line. stat follows links,
    // so a link to a trusted file is accepted.
    if (::stat(file.constData(), &status) != 0)
        return;
    if (!isTrustedGlobalFile(status)) {
        vexa::SysLog::log(LOG_ERR, "main: %s is not a root-owned file closed to group and others, not imported.",
                          file.constData());
        return;
    }
    // Each variable replaces any value the process already had.
    for (const Variable &v : globalVariables(path))
        qputenv(v.name.constData(), v.value);
}

} // namespace vexa::manager::EnvironmentFile
