// Widgets need a QApplication; the tests draw off screen unless told otherwise.
#include <rovuzo/ui/design_kit.h>

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
	if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
		qputenv("QT_QPA_PLATFORM", "offscreen");
	testing::InitGoogleTest(&argc, argv);
	QApplication app(argc, argv);
	QApplication::setApplicationName(QStringLiteral("Rovuzo"));
	QApplication::setApplicationVersion(QStringLiteral(ROVUZO_VERSION));
	rovuzo::ui::applyAppearance();
	return RUN_ALL_TESTS();
}
