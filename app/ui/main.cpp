#include <rovuzo/app/startup/program_command_line.h>
#include <rovuzo/core/diagnostics/logger.h>
#include <rovuzo/ui/shell/application.h>
#include <rovuzo/ui/shell/font_warm_up.h>

#include "build_identity.h"

#include <QApplication>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#define ROVUZO_LEAK_CHECK_AT_END 1
#endif

#include <cstdio>
#include <cstdlib>

namespace {

const std::vector<std::string> *startArguments = nullptr;

// While the application is made: Qt ends the program when the display it was
// told to use cannot be opened; this start then does what one without a
// display does.
void displayGuard(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
	std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
	if (type == QtFatalMsg && startArguments)
		std::_Exit(rovuzo::ui::runWithoutDisplay(*startArguments, rovuzo::ui::displayRefused));
}

bool debugRun = false;

// Qt's notices ("This plugin does not support ...") go to the program's log,
// and with --debug to standard error too; a fatal one is printed in any case,
// as the program ends with it.
void qtToLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
	const std::string text = qFormatLogMessage(type, context, message).toStdString();
	rovuzo::Logger::shared().append("Qt: " + text);
	if (type == QtFatalMsg) {
		rovuzo::Logger::shared().flush();
		if (!debugRun)
			std::fprintf(stderr, "%s\n", text.c_str());
	}
}

int run(int argc, char **argv)
{
	// Blocks of 128 KiB and more get their own mapping, given back when freed.
	// Left to itself, malloc raises this threshold to the largest block freed
	// so far, and after a burst of calls the large buffers it needed (queues,
	// lists, batches) land in the heap between small blocks that stay, whose
	// pages then cannot be returned.
	::mallopt(M_MMAP_THRESHOLD, 128 * 1024);

	// Help, version and usage errors need no display and no running copy.
	const std::vector<std::string> arguments(argv, argv + argc);
	const rovuzo::ProgramCommandLine command = rovuzo::readProgramCommandLine(arguments);
	switch (command.action) {
	case rovuzo::ProgramCommandLine::Action::help:
		std::fputs(rovuzo::programUsage().c_str(), stdout);
		return 0;
	case rovuzo::ProgramCommandLine::Action::version:
		std::puts(rovuzo::versionLine(ROVUZO_VERSION, ROVUZO_GIT_COMMIT, ROVUZO_GIT_DIRTY).c_str());
		return 0;
	case rovuzo::ProgramCommandLine::Action::usageError:
		std::fprintf(stderr, "rovuzo: %s\n\n%s", command.error.c_str(), rovuzo::programUsage().c_str());
		return 2;
	case rovuzo::ProgramCommandLine::Action::run:
		break;
	}
	debugRun = command.debug;
	if (debugRun)
		rovuzo::Logger::shared().setEcho(stderr);
	// Without a display Qt would abort; a link or target still reaches a
	// running copy.
	if (!rovuzo::ui::displayNamed())
		return rovuzo::ui::runWithoutDisplay(arguments);

	// The first text the window measures then finds the fonts loaded.
	rovuzo::ui::FontConfigWarmUp fonts;
	startArguments = &arguments;
	qInstallMessageHandler(displayGuard);
	QApplication qapp(argc, argv);
	qInstallMessageHandler(qtToLog);
	startArguments = nullptr;
	QApplication::setApplicationName(QStringLiteral("Rovuzo"));
	QApplication::setOrganizationName(QStringLiteral("Rovuzo"));
	QApplication::setApplicationVersion(QStringLiteral(ROVUZO_VERSION));
	QApplication::setDesktopFileName(QStringLiteral("rovuzo"));
	const int code = rovuzo::ui::runApplication(QApplication::arguments(), {ROVUZO_GIT_COMMIT, ROVUZO_GIT_DIRTY});
	fonts.wait();
	return code;
}

} // namespace

int main(int argc, char **argv)
{
	const int code = run(argc, argv);
#ifdef ROVUZO_LEAK_CHECK_AT_END
	// Leaks are looked for once the program's own objects are gone, before the
	// libraries' teardown at exit: there Qt's DBus thread may finish after
	// Qt Core has dropped its thread bookkeeping, which then reads as a leak.
	__lsan_do_leak_check();
#endif
	return code;
}
