// The choice of the renderer library by processor and its loading.
#include "Renderer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace vexa::appstream;

namespace {

// A copy of the loaded entry points (all null before a load).
renderer::EntryPoints loaded()
{
    // The lambda returns its argument by value, so the caller gets a copy of the entry points as
    // they stood during the call, not a view that later loads or unloads change.
    return renderer::withEntryPoints([](const renderer::EntryPoints &points) { return points; });
}

// Each case gives chooseRenderer a set of processor facts and checks both the library it names and
// whether shared memory goes with it.
TEST(Renderer, LibraryFollowsTheProcessor)
{
    struct Case
    {
        const char *name;
        // By position, as the cases fill it: the first string carries lscpu-style text in the
        // cases for libOpenglRender_ft1500.so, and the second in those for the wayland library.
        // The third is cpuinfo-style text, and the bool is false only in the no cpuinfo case.
        renderer::CpuFacts facts;
        const char *library;
        // True in exactly the cases that expect the wayland library and false in all others.
        bool sharedMemory;
    };
    // Cpuinfo text that matches no check, so in the lscpu cases only the lscpu text can decide.
    const std::string x86 = "processor\t: 0\nmodel name\t: Intel(R) Xeon(R) CPU\n";
    // Read together, the cases show the rules. Matching ignores case and allows a space or hyphen
    // inside a model. When both lscpu strings match, the first wins. A model close to a listed one
    // but not on the list falls to the default library. In cpuinfo, one marker counts only on a
    // model name line, while the two parts of the other must share one line.
    const Case cases[] = {
        {"x86", {"", "", x86, true}, "libOpenglRender.so", false},
        // Each check of the chain by a case that no other check matches.
        {"lscpu phytium ft-1500", {"Model name: Phytium ft-1500a", "", x86, true}, "libOpenglRender_ft1500.so", false},
        {"lscpu phytium FT1500", {"Model name: Phytium FT1500A", "", x86, true}, "libOpenglRender_ft1500.so", false},
        {"cpuinfo model name FT1500", {"", "", "model name\t: FT1500A\n", true}, "libOpenglRender_ft1500.so", false},
        {"cpuinfo model name ft-1500", {"", "", "model name\t: Phytium ft-1500a\n", true},
         "libOpenglRender_ft1500.so", false},
        {"FT1500 outside model name", {"", "", "Hardware\t: FT1500\n", true}, "libOpenglRender.so", false},
        {"FT1500 before Kirin", {"FT1500", "Kirin 990", "", true}, "libOpenglRender_ft1500.so", false},
        {"lscpu kirin 990", {"", "Model name: HUAWEI Kirin 990", x86, true}, "libOpenglRender_wayland.so", true},
        {"lscpu kirin990", {"", "Model name: kirin990", x86, true}, "libOpenglRender_wayland.so", true},
        {"lscpu kirin 9006C", {"", "Model name: Kirin 9006C", x86, true}, "libOpenglRender_wayland.so", true},
        {"lscpu kirin 9000 is none of them", {"", "Model name: Kirin 9000", x86, true}, "libOpenglRender.so", false},
        {"cpuinfo hardware Kirin990", {"", "", "Hardware\t: Kirin990\n", true}, "libOpenglRender_wayland.so", true},
        {"cpuinfo kirin and 990 on a line", {"", "", "foo : kirin x 990\n", true}, "libOpenglRender_wayland.so",
         true},
        {"cpuinfo pangu m900", {"", "", "Hardware : pangu M900\n", true}, "libOpenglRender_wayland.so", true},
        {"lscpu kirin 9006c", {"", "Kirin 9006c", "", true}, "libOpenglRender_wayland.so", true},
        {"cpuinfo kirin 9006C", {"", "", "Hardware : HUAWEI Kirin 9006C\n", true}, "libOpenglRender_wayland.so",
         true},
        {"kirin and 990 on separate lines", {"", "", "a : Kirin\nb : 990\n", true}, "libOpenglRender.so", false},
        {"no cpuinfo", {"", "", "", false}, "libOpenglRender.so", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const renderer::Choice choice = renderer::chooseRenderer(c.facts);
        EXPECT_EQ(choice.library, c.library);
        EXPECT_EQ(choice.sharedMemory, c.sharedMemory);
    }
}

TEST(Renderer, LoadingNeedsEveryRequiredEntryPoint)
{
    const std::string lib = qgetenv("VEXA_BUILD_DIR").toStdString() + "/testbed/lib/";
    renderer::unloadRenderer();
    // -1 means the file cannot be loaded at all, and no handle is kept.
    EXPECT_EQ(renderer::loadRendererLibrary(lib + "libOpenglRender_absent.so", false), -1);
    EXPECT_EQ(loaded().handle, nullptr);

    // A library without the renderer's entry points is closed again.
    EXPECT_EQ(renderer::loadRendererLibrary(lib + "libvexa.so", false), -2);
    // Both the handle and init are null after -2, so nothing found in the rejected library is
    // kept.
    EXPECT_EQ(loaded().handle, nullptr);
    EXPECT_EQ(loaded().init, nullptr);

    ASSERT_EQ(renderer::loadRendererLibrary(lib + "libOpenglRender.so", false), 0);
    // The copy returned by loaded() is bound to a const reference, which keeps it alive to the end
    // of the test; it is a snapshot taken before the unloadRenderer below.
    const renderer::EntryPoints &points = loaded();
    EXPECT_NE(points.init, nullptr);
    EXPECT_NE(points.stop, nullptr);
    EXPECT_NE(points.setSupportDynamicSize, nullptr);
    // Shared memory is asked for only from the variant that offers it.
    EXPECT_EQ(points.prepareShmData, nullptr);
    renderer::unloadRenderer();

    // The second argument asks for shared memory: the wayland variant supplies prepareShmData, and
    // the request is recorded in sharedMemory.
    ASSERT_EQ(renderer::loadRendererLibrary(lib + "libOpenglRender_wayland.so", true), 0);
    EXPECT_NE(loaded().prepareShmData, nullptr);
    EXPECT_TRUE(loaded().sharedMemory);
    renderer::unloadRenderer();
}

TEST(Renderer, FlagFileSkipsTheRenderer)
{
    QTemporaryDir home;
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", home.path().toUtf8());
    QDir(home.path()).mkpath(".config/vexa");
    QFile flag(home.path() + "/.config/vexa/no_call_emugl");
    ASSERT_TRUE(flag.open(QIODevice::WriteOnly));
    flag.close();
    renderer::unloadRenderer();
    // With the flag present, startRenderer still reports 0 yet leaves no library loaded.
    EXPECT_EQ(startRenderer(540, 960), 0);
    EXPECT_EQ(loaded().handle, nullptr);
    qputenv("HOME", oldHome);
}

// The renderer for this processor is found by its bare name (the build's
// stand-ins are on the library path); its failures come back as their codes.
TEST(Renderer, StartFailuresAreReportedByTheirCodes)
{
    QTemporaryDir home;
    QTemporaryDir journal;
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", home.path().toUtf8());
    qputenv("VEXA_TESTBED_JOURNAL", journal.path().toUtf8());
    struct Case
    {
        const char *failing;
        int result;
        const char *said;
    };
    // An empty name fails nothing, giving 0 and no output. A failing init gives -3 and a failing
    // start gives -5, each with one line on stderr.
    const Case cases[] = {
        {"", 0, ""},
        {"android_initOpenglesEmulation", -3, "Failed to initialize Opengles Emulation\n"},
        {"android_startOpenglesRenderer", -5, "Failed to start Opengles Renderer\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failing);
        // Unloading before each case keeps any case from starting with the library the previous
        // one left loaded.
        renderer::unloadRenderer();
        qputenv("VEXA_TESTBED_RENDERER_FAIL", c.failing);
        testing::internal::CaptureStderr();
        EXPECT_EQ(startRenderer(540, 960), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said);
    }
    QFile file(journal.path() + "/renderer.journal");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll().split('\n').first(), "default android_initOpenglesEmulation");
    renderer::unloadRenderer();
    qunsetenv("VEXA_TESTBED_RENDERER_FAIL");
    qunsetenv("VEXA_TESTBED_JOURNAL");
    qputenv("HOME", oldHome);
}

TEST(Renderer, CommandOutputIsCollectedWithinItsBuffer)
{
    char buffer[1024];
    // read_file runs the command and joins its output lines without line breaks, stopping at the
    // empty line: ab and cd give abcd, 4 bytes, and ef is not taken.
    EXPECT_EQ(renderer::read_file("printf 'ab\\ncd\\n\\nef\\n'", buffer), 4);
    EXPECT_STREQ(buffer, "abcd");
    // 3000 bytes with no line break are cut at 1023, one under the 1024-byte buffer, which leaves
    // room for the terminating zero that strlen finds.
    EXPECT_EQ(renderer::read_file("head -c 3000 /dev/zero | tr '\\0' x", buffer), 1023);
    EXPECT_EQ(strlen(buffer), 1023u);
    // An empty command or a null buffer is refused with -1.
    EXPECT_EQ(renderer::read_file("", buffer), -1);
    EXPECT_EQ(renderer::read_file("true", nullptr), -1);
}

} // namespace
