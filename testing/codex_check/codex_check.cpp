// A command-line check of the Codex link: finds Codex, starts its app-server, completes the
// handshake and prints the models it offers.
#include "platform/async/failures.h"
#include "platform/json.h"
#include "tolvane/codex/codex_rpc_exception.h"
#include "tolvane/codex/process_codex_rpc.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTimer>

#include <cstdio>

namespace {

// Every copy of Codex that the start passed over, and why, so that a start that found none
// says what to mend.
void printRefusals(const tolvane::codex::ProcessCodexRpc& codex) {
    for (const auto& refusal : codex.refusedCandidates())
        std::fprintf(stderr, "%s\n", qUtf8Printable(tolvane::codex::describe(refusal)));
}

QCoro::Task<int> check() {
    tolvane::codex::ProcessCodexRpc codex(std::nullopt);
    int status = 0;
    try {
        auto starting = platform::failureOf(codex.start());
        const platform::Failure failure = co_await std::move(starting);
        printRefusals(codex);
        if (failure)
            std::rethrow_exception(failure.error);
        std::printf("Codex app-server started (process %lld).\n",
                    static_cast<long long>(codex.processId().value_or(0)));
        auto calling = codex.call("model/list");
        auto models = co_await std::move(calling);
        std::printf("Models:\n");
        if (auto* data = platform::jsonArray(models, "data")) {
            for (const auto& entry : *data) {
                if (!entry.is_object())
                    continue;
                const auto& model = entry.get_object();
                auto* id = platform::jsonString(model, "id");
                auto* name = platform::jsonString(model, "displayName");
                std::printf("  %s%s%s\n", id ? id->c_str() : "?", name ? "  " : "",
                            name ? name->c_str() : "");
            }
        }
    } catch (const tolvane::codex::CodexRpcException& failure) {
        std::fprintf(stderr, "The Codex link failed: %s\n", failure.code().c_str());
        status = 1;
    }
    co_await codex.close();
    co_return status;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The refusals are printed above; the log would repeat them.
    QLoggingCategory::setFilterRules(QStringLiteral("pelvaro.codex.discovery.warning=false"));
    QTimer::singleShot(0, &app, [] {
        [](QCoro::Task<int> run) -> QCoro::Task<> {
            QCoreApplication::exit(co_await std::move(run));
        }(check());
    });
    return QCoreApplication::exec();
}
