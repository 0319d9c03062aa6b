// qznctl: the configurator's operations from the command line.
#include <iostream>
#include <string>
#include <vector>

#include "Qznctl.h"
#include "SimTransports.h"
#include "app/Startup.h"
#ifdef QZN_HAS_HISTORY
#include "HistorySettings.h"
#endif
#include "portable/Console.h"

int main(int argc, char** argv) {
    // Before any thread starts (the transports start some): every thread then
    // leaves the stop signals to the one that weighs them.
    qzn::cli::StopSignalThread::BlockStopSignals();
    qzn::portable::PrepareConsole();
    const std::vector<std::string> args(argv + 1, argv + argc);

    // Usage errors and --help need no device access.
    qzn::cli::Command command;
    std::string error;
    switch (qzn::cli::ParseCommandLine(args, command, error)) {
        case qzn::cli::ParseStatus::Help:
            std::cout << qzn::cli::UsageText();
            return 0;
        case qzn::cli::ParseStatus::Version:
            std::cout << qzn::cli::VERSION_LINE << '\n';
            return 0;
        case qzn::cli::ParseStatus::UsageError:
            std::cerr << qzn::cli::UsageErrorLine(error);
            if (qzn::cli::WantsJson(args)) std::cout << qzn::cli::UsageErrorJson(error) << '\n';
            return qzn::cli::EXIT_USAGE;
        case qzn::cli::ParseStatus::Ok:
            break;
    }

#ifdef QZN_HAS_HISTORY
    // The local history needs no device and no transport.
    if (command.name == "history") {
        const qzn::history::HistorySettings settings = qzn::history::CurrentHistorySettings();
        if (!settings.warning.empty()) std::cerr << "qznctl: warning: " << settings.warning << '\n';
        return qzn::cli::RunHistoryCommand(command.history, settings.databasePath, std::cout,
                                           std::cerr);
    }
#endif

    if (const std::string bad = qzn::sim::EnvironmentError(); !bad.empty()) {
        std::cerr << "qznctl: " << bad << '\n';
        if (command.json) std::cout << qzn::cli::UsageErrorJson(bad) << '\n';
        return qzn::cli::EXIT_USAGE;
    }
    qzn::cli::Interrupts interrupts;
    qzn::cli::StopSignalThread signals(interrupts);

    // The boot programmer is looked for beside the program itself.
    const std::string programPath = qzn::portable::ProgramPath(argv[0]);

    qzn::ProgramStartup startup = qzn::StartProgram(programPath);
    qzn::Transports& transports = startup.transports;
    qzn::cli::Environment env;
    env.hid = transports.hid.get();
    env.usb = transports.usb.get();
    env.monitor = transports.monitor.get();
    env.out = &std::cout;
    env.err = &std::cerr;
    env.in = &std::cin;
    env.errIsTerminal = qzn::portable::IsTerminal(2);
    env.inIsTerminal = qzn::portable::IsTerminal(0);
    env.settings = startup.settings;
    env.interrupts = &interrupts;
    return qzn::cli::RunCommand(command, env);
}
