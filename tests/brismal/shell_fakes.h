/*
 * Stands in for the shell's window, tray and startup registration, so that a test can drive the
 * shell without a desktop. Given the same ShellCalls pointer, the fakes write into one log, which
 * shows the order of calls across the services. The window and the tray send events back through
 * tell(), while the startup fake works out its answer from stored values that a test may also set
 * itself. The public fields hold the state left by the calls so far, or switch a failure on.
 */
#pragma once

#include "brismal/shell/shell_plugins.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace brismal_tests {

// What the shell asked of its services, in order.
struct ShellCalls {
    std::vector<std::string> calls;

    // The whole string has to match: a tooltip is found as "tray.tooltip " followed by its text,
    // not by "tray.tooltip" alone.
    bool contains(const std::string& call) const {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    long count(const std::string& call) const {
        return std::count(calls.begin(), calls.end(), call);
    }
};

class FakeWindow final : public brismal::PluginWindow {
public:
    explicit FakeWindow(std::shared_ptr<ShellCalls> calls)
        : m_calls(std::move(calls)) {}

    QCoro::Task<void> show() override {
        m_calls->calls.push_back("window.show");
        visible = true;
        co_return;
    }
    QCoro::Task<void> hide() override {
        m_calls->calls.push_back("window.hide");
        visible = false;
        co_return;
    }
    QCoro::Task<void> focus() override {
        m_calls->calls.push_back("window.focus");
        co_return;
    }
    QCoro::Task<void> destroy() override {
        m_calls->calls.push_back("window.destroy");
        destroyed = true;
        co_return;
    }
    QCoro::Task<void> setPreventClose(bool on) override {
        // Each direction has its own name in the log, because the field keeps just the last value
        // and would not show the order of the changes.
        m_calls->calls.push_back(on ? "window.preventClose" : "window.allowClose");
        preventClose = on;
        co_return;
    }
    void addListener(Listener listener) override { m_listeners.push_back(std::move(listener)); }
    void removeListeners() override {
        m_calls->calls.push_back("window.removeListeners");
        m_listeners.clear();
    }
    void tell(brismal::WindowEvent event) {
        // The loop runs over a copy, so a listener may add or remove listeners while it is told
        // without invalidating the iteration.
        for (const auto& listener : std::vector(m_listeners))
            listener(event);
    }

    bool visible = true;
    bool destroyed = false;
    bool preventClose = false;

private:
    std::shared_ptr<ShellCalls> m_calls;
    std::vector<Listener> m_listeners;
};

class FakeTray final : public brismal::PluginTray {
public:
    explicit FakeTray(std::shared_ptr<ShellCalls> calls)
        : m_calls(std::move(calls)) {}

    QCoro::Task<void> setIcon() override {
        // Logged before the failure, so an attempt on a missing tray is counted too.
        m_calls->calls.push_back("tray.icon");
        if (!available)
            throw std::runtime_error("no tray");
        co_return;
    }
    QCoro::Task<void> setToolTip(std::string text) override {
        m_calls->calls.push_back("tray.tooltip " + text);
        co_return;
    }
    QCoro::Task<void> setContextMenu(std::vector<brismal::TrayMenuItem> items) override {
        menu = std::move(items);
        m_calls->calls.push_back("tray.menu");
        co_return;
    }
    QCoro::Task<void> popUpContextMenu() override {
        m_calls->calls.push_back("tray.popUp");
        co_return;
    }
    QCoro::Task<void> destroy() override {
        m_calls->calls.push_back("tray.destroy");
        co_return;
    }
    void addListener(Listener listener) override { m_listeners.push_back(std::move(listener)); }
    void removeListeners() override {
        m_calls->calls.push_back("tray.removeListeners");
        m_listeners.clear();
    }
    void tell(brismal::TrayEvent event) {
        for (const auto& listener : std::vector(m_listeners))
            listener(event);
    }

    bool available = true;
    std::vector<brismal::TrayMenuItem> menu;

private:
    std::shared_ptr<ShellCalls> m_calls;
    std::vector<Listener> m_listeners;
};

// A registration kept in memory, with the Run value and the approval's first byte as the system
// would hold them.
class FakeStartup final : public brismal::PluginStartup {
public:
    explicit FakeStartup(std::shared_ptr<ShellCalls> calls)
        : m_calls(std::move(calls)) {}

    void setup(std::string name, std::string executable,
               std::vector<std::string> arguments) override {
        this->name = std::move(name);
        // The command line is joined with single spaces and no quoting of its own: "app" with
        // {"--hidden"} gives "app --hidden". A path with spaces has to arrive quoted.
        expected = executable;
        for (const auto& argument : arguments)
            expected += " " + argument;
    }
    QCoro::Task<bool> isEnabled() override {
        // Both halves must hold: the stored command is the one from setup(), and the approval byte
        // is even. A byte of 3 reads as off although the command matches, and another program's
        // path reads as off whatever the byte.
        co_return runValue == expected&& approvalFirstByte % 2 == 0;
    }
    QCoro::Task<bool> enable() override {
        m_calls->calls.push_back("startup.enable");
        // A refused enable throws, while a refused disable returns false, so the caller meets both
        // ways of failing. The stored values stay as they were in either case.
        if (refuseChanges)
            throw std::runtime_error("access denied");
        runValue = expected;
        approvalFirstByte = 2;
        co_return true;
    }
    QCoro::Task<bool> disable() override {
        m_calls->calls.push_back("startup.disable");
        if (refuseChanges)
            co_return false;
        runValue.clear();
        // Zero is even, so after a disable it is the emptied runValue that makes isEnabled()
        // answer false.
        approvalFirstByte = 0;
        co_return true;
    }

    std::string name;
    std::string expected;
    std::string runValue;
    int approvalFirstByte = 0;
    bool refuseChanges = false;

private:
    std::shared_ptr<ShellCalls> m_calls;
};

} // namespace brismal_tests
