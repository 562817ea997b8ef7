// The comparator for start-up to first paint: a bare Qt Widgets window of
// the main window's size, shown at once.
#include <QApplication>
#include <QWidget>

int main(int argc, char **argv)
{
	QApplication app(argc, argv);
	QWidget window;
	window.setWindowTitle(QStringLiteral("Bare window"));
	window.resize(820, 720);
	window.show();
	return QApplication::exec();
}
