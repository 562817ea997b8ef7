// The comparator for start-up to first paint: a bare Qt Widgets window of
// the main window's size, shown at once. With --text it shows one line of
// text instead, the least any window with words costs: its first text loads
// the system's font configuration and a font.
#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <cstring>
#include <memory>

int main(int argc, char **argv)
{
	QApplication app(argc, argv);
	const bool text = argc > 1 && std::strcmp(argv[1], "--text") == 0;
	std::unique_ptr<QWidget> window =
		text ? std::make_unique<QLabel>(QStringLiteral("A bare window with one line of text"))
		     : std::make_unique<QWidget>();
	window->setWindowTitle(QStringLiteral("Bare window"));
	window->resize(820, 720);
	window->show();
	return QApplication::exec();
}
