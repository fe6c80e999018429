// The cross-built Windows program under Wine, in an X display of its own and an acceptance home
// against the relay stand-in: its window titled "Pelvaro" shows the pairing QR code, and the phone
// simulator pairs with the code it decodes to and is answered.
#include "tests/windows_program/wine_program_fixture.h"

using namespace std::chrono_literals;
using testing_support::await;
namespace json = platform::json;

namespace {

class WindowsProgramTest : public testing_wine::WineProgramTest {};

TEST_F(WindowsProgramTest, ItsWindowShowsTheQrCodeThatPairsAPhone) {
    testing_display::VirtualDisplay display({});
    ASSERT_TRUE(display.isValid()) << display.failure().toStdString();
    QProcess& program = start(display);
    // Wine's first start in a new prefix sets the prefix up, which takes a while.
    ASSERT_TRUE(mapStateBecomes(display, QStringLiteral("IsViewable"))) << output();

    const std::string code = shownCode(display);
    ASSERT_TRUE(code.starts_with("quilmar-pair:v1:")) << output();

    const auto phone = phoneFor(code, "windows-phone");
    const json::object info = await(phone->pair(), 60s);
    EXPECT_TRUE(info.contains("hostname")) << platform::dumpJson(info);
    // The session service answers from its store in the acceptance home.
    const json::object projects = request(*phone, "project.list.request", {{"preferCached", true}});
    const auto* list = projects.if_contains("projects");
    EXPECT_TRUE(list && list->is_array()) << platform::dumpJson(projects);
    EXPECT_EQ(program.state(), QProcess::Running) << output();
}

} // namespace
