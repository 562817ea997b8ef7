#include <rovuzo/ui/application.h>

#include <QApplication>

int main(int argc, char **argv)
{
	QApplication qapp(argc, argv);
	QApplication::setApplicationName(QStringLiteral("Rovuzo"));
	QApplication::setOrganizationName(QStringLiteral("Rovuzo"));
	QApplication::setApplicationVersion(QStringLiteral(ROVUZO_VERSION));
	QApplication::setDesktopFileName(QStringLiteral("org.rovuzo.Rovuzo"));
	return rovuzo::ui::runApplication(QApplication::arguments());
}
