#include <rovuzo/app/program_command_line.h>
#include <rovuzo/ui/application.h>

#include "build_identity.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char **argv)
{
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

	QApplication qapp(argc, argv);
	QApplication::setApplicationName(QStringLiteral("Rovuzo"));
	QApplication::setOrganizationName(QStringLiteral("Rovuzo"));
	QApplication::setApplicationVersion(QStringLiteral(ROVUZO_VERSION));
	QApplication::setDesktopFileName(QStringLiteral("rovuzo"));
	return rovuzo::ui::runApplication(QApplication::arguments(), {ROVUZO_GIT_COMMIT, ROVUZO_GIT_DIRTY});
}
