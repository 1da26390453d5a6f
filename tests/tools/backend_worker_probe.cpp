// backend-worker-probe SLOT ARGS...
//
// Calls one slot of the real BackendWorker the way the manager does: the
// worker lives on a backend thread of its own and the slot is invoked there
// through the meta-object, by its name and its number of arguments (so a
// slot's default arguments are exercised as a queued caller uses them).
// Texts are taken as UTF-8, ints in decimal, bools as "true" or "false".
//
// It prints one JSON object per line: {"signal": [name, args...], "loaded":
// bool} for each signal the worker emits, at the moment it is emitted, then
// {"result": value, "loaded": bool} (null for a slot without a result).
// "loaded" tells whether the client library was mapped at that moment.
// Each signal is also sent to syslog as "probe: signal [...]", so that a
// test can read from the log in which order signals and log lines came, and
// "probe: done" closes the probe's lines there.
//
// Meant to run inside a private test world only: the library path is fixed.

#include "BackendWorker.h"
#include "Utils.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMetaMethod>
#include <QThread>

#include <array>
#include <cstdio>
#include <dlfcn.h>
#include <syslog.h>
#include <unistd.h>

using namespace vexa::manager;

namespace {

const char kLibraryPath[] = "/usr/lib/libvexa.so";

bool libraryLoaded()
{
    void *handle = dlopen(kLibraryPath, RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) {
        dlerror();
        return false;
    }
    dlclose(handle);
    return true;
}

void print(const QJsonObject &line)
{
    const QByteArray text = QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fflush(stdout);
}

// Called on the emitting thread, while the slot still runs.
void emitted(const QJsonArray &signal)
{
    const QByteArray text = QJsonDocument(signal).toJson(QJsonDocument::Compact);
    syslog(LOG_INFO, "probe: signal %s", text.constData());
    print({{"signal", signal}, {"loaded", libraryLoaded()}});
}

void record(BackendWorker *worker)
{
    QObject::connect(
        worker, &BackendWorker::sendRunningAppList, worker,
        [](QByteArray array) { emitted({"sendRunningAppList", QString::fromUtf8(array)}); }, Qt::DirectConnection);
    QObject::connect(
        worker, &BackendWorker::launchFinished, worker,
        [](QString pkgName, bool result) { emitted({"launchFinished", pkgName, result}); }, Qt::DirectConnection);
    QObject::connect(
        worker, &BackendWorker::closeFinished, worker,
        [](QString pkgName, bool result) { emitted({"closeFinished", pkgName, result}); }, Qt::DirectConnection);
    QObject::connect(
        worker, &BackendWorker::responseClipboard, worker, [](bool result) { emitted({"responseClipboard", result}); },
        Qt::DirectConnection);
}

// One argument of the call, kept alive until the call returns.
struct Argument
{
    QString text;
    int number = 0;
    bool flag = false;
    QGenericArgument generic;
};

bool parse(const QByteArray &type, const char *given, Argument &argument)
{
    const QString text = QString::fromUtf8(given);
    if (type == "QString") {
        argument.text = text;
        argument.generic = QGenericArgument("QString", &argument.text);
    } else if (type == "int") {
        bool ok = false;
        argument.number = text.toInt(&ok);
        if (!ok)
            return false;
        argument.generic = QGenericArgument("int", &argument.number);
    } else if (type == "bool") {
        if (text != "true" && text != "false")
            return false;
        argument.flag = text == "true";
        argument.generic = QGenericArgument("bool", &argument.flag);
    } else {
        return false;
    }
    return true;
}

int usage()
{
    std::fprintf(stderr, "usage: backend-worker-probe SLOT ARGS...\nslots:\n");
    const QMetaObject &meta = BackendWorker::staticMetaObject;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        if (method.methodType() == QMetaMethod::Slot)
            std::fprintf(stderr, "  %s\n", method.methodSignature().constData());
    }
    return 2;
}

// Leaves as the manager does: Qt's D-Bus thread may still run, and the
// static destructors (the bus connections' among them) must not run under it.
[[noreturn]] void endProcess(int code)
{
    std::fflush(nullptr);
    closelog();
    _exit(code);
}

} // namespace

static int run(int argc, char *argv[])
{
    openlog("backend-worker-probe", 0, LOG_USER);
    if (argc < 2)
        return usage();

    const QByteArray name = argv[1];
    const int given = argc - 2;
    const QMetaObject &meta = BackendWorker::staticMetaObject;
    QMetaMethod slot;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        if (method.methodType() == QMetaMethod::Slot && method.name() == name && method.parameterCount() == given)
            slot = method;
    }
    if (!slot.isValid()) {
        std::fprintf(stderr, "backend-worker-probe: no slot %s with %d arguments\n", argv[1], given);
        return usage();
    }
    std::array<Argument, 10> arguments;
    for (int k = 0; k < given; ++k) {
        if (!parse(slot.parameterTypes().at(k), argv[k + 2], arguments[size_t(k)])) {
            std::fprintf(stderr, "backend-worker-probe: argument %d of %s is not a %s: %s\n", k + 1,
                         slot.methodSignature().constData(), slot.parameterTypes().at(k).constData(), argv[k + 2]);
            return 2;
        }
    }

    // As the manager sets it up: created without parent, moved to the
    // backend thread.
    auto *worker = new BackendWorker(Utils::getUserName(), Utils::getUid());
    QThread backend;
    worker->moveToThread(&backend);
    record(worker);
    backend.start();

    bool flag = false;
    QString text;
    QByteArray bytes;
    QGenericReturnArgument returned;
    const QByteArray returnType = slot.typeName();
    if (returnType == "bool")
        returned = QGenericReturnArgument("bool", &flag);
    else if (returnType == "QString")
        returned = QGenericReturnArgument("QString", &text);
    else if (returnType == "QByteArray")
        returned = QGenericReturnArgument("QByteArray", &bytes);
    const bool invoked = slot.invoke(worker, Qt::BlockingQueuedConnection, returned, arguments[0].generic,
                                     arguments[1].generic, arguments[2].generic, arguments[3].generic,
                                     arguments[4].generic, arguments[5].generic, arguments[6].generic,
                                     arguments[7].generic, arguments[8].generic, arguments[9].generic);
    backend.quit();
    backend.wait();
    delete worker;
    if (!invoked) {
        std::fprintf(stderr, "backend-worker-probe: cannot invoke %s\n", slot.methodSignature().constData());
        return 1;
    }

    QJsonValue result;
    if (returnType == "bool")
        result = flag;
    else if (returnType == "QString")
        result = text;
    else if (returnType == "QByteArray")
        result = QString::fromUtf8(bytes);
    print({{"result", result}, {"loaded", libraryLoaded()}});
    syslog(LOG_INFO, "probe: done");
    return 0;
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    endProcess(run(argc, argv));
}
