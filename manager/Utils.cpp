/*
 * Answers small questions about the host: whole-file reads, whether a package runs multiplied,
 * which packages may resize their windows, which window front ends run for a uid, and what the
 * hardware and OS platform are. Each public wrapper fills in a fixed path, the container property
 * or the current uid, then calls a variant that takes these as arguments, so the decision can run
 * on any text or tree. The platform texts are decided once per process through call_once and read
 * from a shared cache afterwards. The /proc walk reads status and cmdline files directly.
 */
#include "Utils.h"

#include "SysLog.h"
#include "vexa/DBusClient.h"

#include <QDebug>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace vexa::manager {

namespace {

const char kDynamicSizeAppList[] = "/usr/share/vexa/config/dynamic_size_app_list.xml";
const char kWindowProgram[] = "olvex-vexa-window";

// Filled once, on first use, and never freed: the camera thread may still
// read them while the process exits.
const Utils::PlatformTexts *gPlatform = nullptr;
std::once_flag gPlatformOnce;

// An unreadable file and an empty one both give an empty array, so callers see a missing process
// file as "nothing found".
QByteArray readWholeFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    // /proc files report a size of 0; readAll() then reads to the end.
    return file.readAll();
}

// Reached only through call_once; when both files are unreadable the texts are empty and
// decidePlatform returns its defaults, "common" and "pc".
void checkPlatform()
{
    const QString osRelease = QString::fromUtf8(readWholeFile(QStringLiteral("/etc/os-release")));
    const QString cpuinfo = QString::fromUtf8(readWholeFile(QStringLiteral("/proc/cpuinfo")));
    gPlatform = new Utils::PlatformTexts(Utils::decidePlatform(osRelease, cpuinfo));
}

// Decided once for the process, whichever thread asks first; the answer
// cannot change while the process runs.
const Utils::PlatformTexts &platform()
{
    std::call_once(gPlatformOnce, checkPlatform);
    return *gPlatform;
}

// CRLF text yields the same keys as LF text. A trailing newline adds an empty last line, which
// both parsers in decidePlatform reject by their part count.
QStringList textLines(const QString &text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
    }
    return lines;
}

// The real and effective uid of a process, from the "Uid:" line of its
// status file.
bool processUids(const QString &pidDir, uid_t *real, uid_t *effective)
{
    // A status line such as "Uid:\t1000\t1000\t1000\t1000" becomes "1000 1000 1000 1000" after
    // simplified(), so fields 0 and 1 are the real and effective uid.
    const QList<QByteArray> lines = readWholeFile(pidDir + QStringLiteral("/status")).split('\n');
    for (const QByteArray &line : lines) {
        if (!line.startsWith("Uid:"))
            continue;
        const QList<QByteArray> fields = line.mid(4).simplified().split(' ');
        if (fields.size() < 2)
            return false;
        bool realOk = false;
        bool effectiveOk = false;
        *real = fields.at(0).toUInt(&realOk);
        *effective = fields.at(1).toUInt(&effectiveOk);
        // Both outputs are written even when one number fails to parse; the caller then skips the
        // process on false.
        return realOk && effectiveOk;
    }
    return false;
}

} // namespace

// A missing file gives an empty string without a warning. Text mode turns CRLF into LF, and the
// data is cut at its first NUL, so "abc\0def" yields "abc".
QString Utils::readFileContent(const QString &path)
{
    if (!QFile::exists(path))
        return QString();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qWarning().noquote() << "Read file content failed to open" << path;
        return QString();
    }
    QByteArray data = file.readAll();
    file.close();
    const int nul = data.indexOf('\0');
    if (nul >= 0)
        data.truncate(nul);
    return QString::fromUtf8(data);
}

// Asks the container for the property over D-Bus on every call; nothing is cached.
bool Utils::isMultiplierEnabled(QString packageName)
{
    const QString multiwindow = vexa::manager::DBusClient::getInstance()->GetPropOfContainer(
        getUserName(), static_cast<int>(getuid()), QStringLiteral("persist.vexa.multiwindow"));
    return multiplierEnabled(multiwindow, QDir::homePath() + QStringLiteral("/.config/vexa/AppMultiplier.json"),
                             packageName);
}

bool Utils::multiplierEnabled(const QString &multiwindowProp, const QString &multiplierFile,
                              const QString &packageName)
{
    // Only the exact text "true" enables; "1" or "TRUE" do not.
    if (multiwindowProp != QLatin1String("true"))
        return false;
    if (!QFile::exists(multiplierFile))
        return false;

    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(readFileContent(multiplierFile).toUtf8(), &error);
    // A parse error or a top-level array both mean disabled.
    if (error.error != QJsonParseError::NoError || doc.isNull() || !doc.isObject())
        return false;

    const QJsonObject root = doc.object();
    if (!root.contains(QLatin1String("AppMultiplier")))
        return false;
    const QJsonArray entries = root.value(QLatin1String("AppMultiplier")).toArray();
    for (const QJsonValue &value : entries) {
        if (!value.isObject())
            continue;
        const QJsonObject entry = value.toObject();
        if (!entry.contains(QLatin1String("packageName")) || !entry.contains(QLatin1String("multiplier")))
            continue;
        // The first entry with this name and the integer 1 decides. A multiplier written as the
        // string "1" reads as 0 and does not match.
        if (entry.value(QLatin1String("packageName")).toString() == packageName
            && entry.value(QLatin1String("multiplier")).toInt(0) == 1)
            return true;
    }
    return false;
}

QStringList Utils::getDyanmicSizeAppList()
{
    return getDyanmicSizeAppList(QString::fromLatin1(kDynamicSizeAppList));
}

// Returns an empty list when the file cannot be opened or parsed, or when the root is not
// <packages>. Only <item> children directly under the root count, each taken by its full text.
QStringList Utils::getDyanmicSizeAppList(const QString &listPath)
{
    QStringList packages;
    QFile file(listPath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        vexa::SysLog::log(LOG_ERR, "[%s] Open file:'%s' failed!", "getDyanmicSizeAppList", listPath.toUtf8().constData());
        return packages;
    }

    QDomDocument doc;
    QString message;
    int line = 0;
    int column = 0;
    if (!doc.setContent(&file, false, &message, &line, &column)) {
        vexa::SysLog::log(LOG_ERR, "[%s] Parse error at line '%d' column '%d' : %s", "getDyanmicSizeAppList", line, column,
                          message.toUtf8().constData());
        return packages;
    }

    const QDomElement root = doc.documentElement();
    if (root.tagName() != QLatin1String("packages"))
        return packages;
    for (QDomNode node = root.firstChild(); !node.isNull(); node = node.nextSibling()) {
        const QDomElement element = node.toElement();
        if (!element.isNull() && element.tagName() == QLatin1String("item"))
            packages.append(element.text());
    }
    return packages;
}

QStringList Utils::getRunningWindowList()
{
    return runningWindowList(QStringLiteral("/proc"), getuid());
}

QStringList Utils::runningWindowList(const QString &procRoot, uid_t uid)
{
    // The process table is read directly rather than through ps, grep and
    // awk: a field count breaks on an application name with a blank in it,
    // ps needs USER set, and no child process is started on the main thread.
    QList<uint> pids;
    // Only numeric names are pids; "self" fails toUInt.
    const QStringList entries = QDir(procRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool ok = false;
        const uint pid = entry.toUInt(&ok);
        if (ok)
            pids.append(pid);
    }
    // entryList orders by name, which puts "100" before "99"; sorting numerically lists packages
    // in ascending pid order.
    std::sort(pids.begin(), pids.end());

    QStringList packages;
    for (uint pid : pids) {
        const QString pidDir = procRoot + QLatin1Char('/') + QString::number(pid);
        uid_t real = 0;
        uid_t effective = 0;
        // Like "ps -U user -u user": the real or the effective uid is ours.
        if (!processUids(pidDir, &real, &effective) || (real != uid && effective != uid))
            continue;

        // The kernel cuts comm to 15 characters, too short for the window
        // front end's name, so the program is told by argv[0].
        const QList<QByteArray> args = readWholeFile(pidDir + QStringLiteral("/cmdline")).split('\0');
        // A process with an empty cmdline, as kernel threads have, is skipped either here or at
        // the name check below.
        if (args.isEmpty())
            continue;
        const QByteArray &program = args.first();
        // With no slash, lastIndexOf gives -1 and mid(0) keeps the whole name.
        const QByteArray base = program.mid(program.lastIndexOf('/') + 1);
        if (base != kWindowProgram)
            continue;

        // The search starts at index 1 so argv[0] is never taken as the option. cmdline ends in a
        // NUL, so a "-p" as the last argument is followed by an empty element and is skipped.
        // "olvex-vexa-window -p com.a.b" yields "com.a.b".
        const int option = args.indexOf(QByteArray("-p"), 1);
        if (option < 0 || option + 1 >= args.size() || args.at(option + 1).isEmpty())
            continue;
        // One entry per matching process, so a package served by two front ends appears twice.
        packages.append(QString::fromUtf8(args.at(option + 1)));
    }
    return packages;
}

bool Utils::checkWindowRunningByName(QString packageName)
{
    // Rescans /proc on every call.
    return getRunningWindowList().contains(packageName);
}

QString Utils::getHWPlatformString()
{
    return platform().hardware;
}

bool Utils::isTarnoHWPlatform()
{
    return platform().hardware == QLatin1String("tarno");
}

bool Utils::isTarnoTablet()
{
    return platform().os == QLatin1String("tarno-tablet");
}

Utils::PlatformTexts Utils::decidePlatform(const QString &osReleaseText, const QString &cpuinfoText)
{
    // The result when none of the rules below matches.
    PlatformTexts result{QStringLiteral("common"), QStringLiteral("pc")};

    QHash<QString, QString> osRelease;
    for (const QString &line : textLines(osReleaseText)) {
        // Values stay as written, quotes and all.
        const QStringList parts = line.split(QLatin1Char('='), Qt::SkipEmptyParts);
        // A value containing '=' splits into three parts and is dropped, as is "KEY=" with its
        // single part.
        if (parts.size() == 2)
            osRelease.insert(parts.at(0), parts.at(1));
    }

    QString cpuModel;
    for (const QString &line : textLines(cpuinfoText)) {
        // "model name\t: Intel(R) ..." splits into exactly two parts; the kept value starts with a
        // blank, which contains() below tolerates. A model name with its own ':' gives three parts
        // and is passed over.
        const QStringList parts = line.split(QLatin1Char(':'), Qt::KeepEmptyParts);
        if (parts.size() == 2 && parts.at(0).contains(QLatin1String("model name"))) {
            cpuModel = parts.at(1);
            vexa::SysLog::log(LOG_DEBUG, "[%s] Cpu model name:'%s'", "checkPlatform", cpuModel.toUtf8().constData());
            // Only the first CPU's model is used.
            break;
        }
    }

    const bool n6000 = cpuModel.contains(QLatin1String("Intel(R) Pentium(R) Silver N6000"));
    const QString project = osRelease.value(QStringLiteral("PROJECT_CODENAME"));
    const QString features = osRelease.value(QStringLiteral("PRODUCT_FEATURES"));
    // The rules are tried in order. SUB_PROJECT_CODENAME wins whatever the CPU, and its value
    // becomes the hardware text. The last rule gives "qu-tablet" only for features "2" or "3" on
    // the N6000.
    if (osRelease.contains(QStringLiteral("SUB_PROJECT_CODENAME"))) {
        result.hardware = osRelease.value(QStringLiteral("SUB_PROJECT_CODENAME"));
        result.os = QStringLiteral("tarno-tablet");
    } else if (project == QLatin1String("Corvo3-campus") && n6000) {
        result.hardware = QStringLiteral("tarno");
        result.os = QStringLiteral("tarno-tablet");
    } else if (project == QLatin1String("Corvo3")
               && (features == QLatin1String("3") || features == QLatin1String("2")) && n6000) {
        result.hardware = QStringLiteral("tarno");
        result.os = QStringLiteral("qu-tablet");
    }

    vexa::SysLog::log(LOG_DEBUG, "[%s] HW Platform:'%s', OS Platform:'%s'", "checkPlatform",
                      result.hardware.toUtf8().constData(), result.os.toUtf8().constData());
    return result;
}

} // namespace vexa::manager
