// The test control socket: off without its variable, and each request drives
// or reads the named widget as a person would see it.
#include "ui_support.h"

#include <rovuzo/ui/shell/local_socket.h>
#include <rovuzo/ui/shell/test_control.h>

#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialog>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QLocalSocket>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cstdlib>

namespace rovuzo::ui {
namespace {

using test::spinUntil;

// Drives a TestControl over a small window of ordinary Qt widgets and checks both the answer to
// each request and what the widgets felt of it. A request is a verb and its arguments parted by
// tabs; an answer starts with ok or error. One test passes requests straight to handle, in order
// on one panel, so later answers rest on what earlier requests left behind. Two more go through a
// local socket in a temporary directory, where a newline ends each request and each answer. The
// last of them follows the LocalConnection children of the control while a request is stuck in a
// dialog's event loop.
TEST(TestControl, IsOffUnlessTheEnvironmentNamesAnAbsoluteSocket)
{
	std::vector<std::string> lines;
	auto log = [&](std::string_view l) { lines.emplace_back(l); };
	::unsetenv(TestControl::environmentVariable);
	EXPECT_EQ(TestControl::fromEnvironment(log), nullptr);
	::setenv(TestControl::environmentVariable, "relative/control", 1);
	EXPECT_EQ(TestControl::fromEnvironment(log), nullptr);
	::unsetenv(TestControl::environmentVariable);
	// Two refusals but one line: an unset variable is passed over in silence, and just the
	// relative path is reported.
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0], "Test control not started: ROVUZO_TEST_CONTROL_SOCKET is not an absolute path");
}

// A small window: a field that records Return, two buttons (one hidden
// behind a visible one of the same name), a list, an item list, a list over
// a model and a menu action.
struct ControlPanel {
	// Must stay the first member: menu takes its address as parent. Being destroyed last, it
	// deletes the widgets that the layout gave it.
	QWidget window;
	// Made without a parent, like the widgets after it; adding them to the window's layout makes
	// them its children.
	QLineEdit *field = new QLineEdit;
	QPushButton *hidden = new QPushButton(QStringLiteral("Hidden"));
	QPushButton *shown = new QPushButton(QStringLiteral("Shown"));
	QPushButton *off = new QPushButton(QStringLiteral("Off"));
	QComboBox *list = new QComboBox;
	QListWidget *sidebar = new QListWidget;
	QListView *drawn = new QListView;
	QSpinBox *stepper = new QSpinBox;
	QMenu *menu = new QMenu(&window);
	// Counts the mouse presses and context-menu requests it gets.
	struct Pressed final : QWidget {
		int presses = 0, menus = 0;
		void mousePressEvent(QMouseEvent *) override { ++presses; }
		void contextMenuEvent(QContextMenuEvent *) override { ++menus; }
	} *pressed = new Pressed;
	QAction *action = nullptr;
	// activated and row start at -1 because 0 is a real index, so "nothing chosen" and "first
	// entry chosen" stay apart.
	int returns = 0, shownClicks = 0, hiddenClicks = 0, activated = -1, triggered = 0, row = -1;

	ControlPanel()
	{
		window.setObjectName(QStringLiteral("panel"));
		auto *col = new QVBoxLayout(&window);
		field->setObjectName(QStringLiteral("field"));
		// Shares its name with the shown button and comes before it in the layout, so a lookup
		// that just took the first match would land on this one.
		hidden->setObjectName(QStringLiteral("go"));
		shown->setObjectName(QStringLiteral("go"));
		off->setObjectName(QStringLiteral("off"));
		pressed->setObjectName(QStringLiteral("pressed"));
		pressed->setMinimumSize(20, 20);
		off->setEnabled(false);
		off->setAccessibleName(QStringLiteral("Switch off"));
		// It is also the panel's one QComboBox, which lets a request reach it by class name.
		list->setObjectName(QStringLiteral("list"));
		list->addItems({QStringLiteral("Select a call"), QStringLiteral("sip:2001@example.test"),
			QStringLiteral("sip:2002@example.test")});
		sidebar->setObjectName(QStringLiteral("sidebar"));
		sidebar->addItems({QStringLiteral("Accounts"), QStringLiteral("Network"), QStringLiteral("Logging")});
		drawn->setObjectName(QStringLiteral("drawn"));
		// A view does not own its model, so the model is made a child of the view to go with it.
		auto *rows = new QStandardItemModel(drawn);
		for (const char *text : {"Internal", "Ann Card", "Bob Card"})
			rows->appendRow(new QStandardItem(QString::fromUtf8(text)));
		// A disabled row cannot be chosen, yet the texts request still lists it.
		rows->item(0)->setEnabled(false); // a section header
		drawn->setModel(rows);
		stepper->setObjectName(QStringLiteral("stepper"));
		// The keys Up, Up, Down then take the value through 5 and 10 back to 5, so a lost or
		// doubled key shows.
		stepper->setSingleStep(5);
		action = menu->addAction(QStringLiteral("Merge"));
		action->setObjectName(QStringLiteral("action:Merge"));
		for (QWidget *w : std::initializer_list<QWidget *>{
			     field, hidden, shown, off, list, sidebar, drawn, stepper, pressed})
			col->addWidget(w);
		// An explicit hide outlasts the later show of the window, so this button stays out of
		// sight throughout.
		hidden->hide();
		QObject::connect(field, &QLineEdit::returnPressed, [this] { ++returns; });
		QObject::connect(shown, &QPushButton::clicked, [this] { ++shownClicks; });
		QObject::connect(hidden, &QPushButton::clicked, [this] { ++hiddenClicks; });
		// Qt sends activated for a user's choice and not for a bare setCurrentIndex, so this tells
		// whether the control acts as a person would.
		QObject::connect(list, &QComboBox::activated, [this](int i) { activated = i; });
		QObject::connect(action, &QAction::triggered, [this] { ++triggered; });
		QObject::connect(sidebar, &QListWidget::currentRowChanged, [this](int r) { row = r; });
	}
};

TEST(TestControl, RequestsDriveAndReadTheNamedWidgets)
{
	// Declared before the control, so the directory is removed after the control that has its
	// socket in it.
	QTemporaryDir dir;
	std::vector<std::string> lines;
	TestControl control(
		dir.filePath(QStringLiteral("control")), [&](std::string_view l) { lines.emplace_back(l); });
	ASSERT_TRUE(control.listening());
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ(lines[0].rfind("Test control listening on ", 0), 0u) << lines[0];
	ControlPanel p;
	// The window has to be active, not just visible, for the state request to answer focus=1.
	ASSERT_TRUE(test::showActive(p.window));

	const QString grab = dir.filePath(QStringLiteral("panel.png"));
	// The order of the rows matters: type leaves 2001#, Backspace takes the # off, and the next
	// text request reads 2001. Refused requests are mixed in and must leave the widgets as they
	// were, which the counters after the loop confirm.
	const struct {
		QString request;
		QString answer;
	} cases[] = {
		{QStringLiteral("type\tfield\t2001#"), QStringLiteral("ok")},
		{QStringLiteral("text\tpanel/field"), QStringLiteral("ok\t2001#")},
		{QStringLiteral("state\tfield"), QStringLiteral("ok\tvisible=1 enabled=1 checked=0 focus=1")},
		{QStringLiteral("key\tfield\tReturn"), QStringLiteral("ok")},
		{QStringLiteral("key\tfield\tBackspace"), QStringLiteral("ok")},
		{QStringLiteral("text\tfield"), QStringLiteral("ok\t2001")},
		{QStringLiteral("key\tfield\tF13"), QStringLiteral("error\tno key named F13")},
		{QStringLiteral("key\tstepper\tUp"), QStringLiteral("ok")},
		{QStringLiteral("key\tstepper\tUp"), QStringLiteral("ok")},
		{QStringLiteral("key\tstepper\tDown"), QStringLiteral("ok")},
		{QStringLiteral("click\tgo"), QStringLiteral("ok")},
		{QStringLiteral("text\tgo"), QStringLiteral("ok\tShown")},
		{QStringLiteral("click\toff"), QStringLiteral("error\toff is hidden or disabled")},
		{QStringLiteral("text\tpanel/Switch off"), QStringLiteral("ok\tOff")},
		{QStringLiteral("click\tpressed"), QStringLiteral("ok")},
		{QStringLiteral("menu\tpressed"), QStringLiteral("ok")},
		{QStringLiteral("menu\toff"), QStringLiteral("error\toff is hidden or disabled")},
		{QStringLiteral("choose\tlist\t2002"), QStringLiteral("ok\tsip:2002@example.test")},
		{QStringLiteral("choose\tlist\t2003"), QStringLiteral("error\tno entry holds 2003")},
		{QStringLiteral("choose\tsidebar\tNetwork"), QStringLiteral("ok\tNetwork")},
		{QStringLiteral("choose\tsidebar\tCodecs"), QStringLiteral("error\tno entry holds Codecs")},
		{QStringLiteral("choose\tdrawn\tInternal"), QStringLiteral("error\tno entry holds Internal")},
		{QStringLiteral("choose\tdrawn\tBob"), QStringLiteral("ok\tBob Card")},
		{QStringLiteral("texts\tdrawn"), QStringLiteral("ok\tInternal | Ann Card | Bob Card")},
		{QStringLiteral("text\tQComboBox"), QStringLiteral("ok\tsip:2002@example.test")},
		{QStringLiteral("click\taction:Merge"), QStringLiteral("ok")},
		{QStringLiteral("names\tac"), QStringLiteral("ok\taction:Merge")},
		{QStringLiteral("click\tpanel/nothing"), QStringLiteral("error\tnothing named panel/nothing")},
		{QStringLiteral("texts\tpanel"), QStringLiteral("ok\tShown | Off")},
		{QStringLiteral("resize\tpanel\t400\t420"), QStringLiteral("ok")},
		{QStringLiteral("resize\tpanel\t400\tx"),
			QStringLiteral("error\twrong arguments: resize\tpanel\t400\tx")},
		{QStringLiteral("grab\tpanel\t") + grab, QStringLiteral("ok")},
		{QStringLiteral("fly\tpanel"), QStringLiteral("error\tunknown request: fly\tpanel")},
		{QStringLiteral("type\tfield"), QStringLiteral("error\twrong arguments: type\tfield")},
	};
	// A wrong answer does not stop the loop, so one run reports each row that fails, named by its
	// request.
	for (const auto &c : cases)
		EXPECT_EQ(control.handle(c.request), c.answer) << c.request.toStdString();
	EXPECT_EQ(p.returns, 1);
	EXPECT_EQ(p.shownClicks, 1);
	EXPECT_EQ(p.hiddenClicks, 0);
	// Part of an entry is enough to choose it: 2002 picks index 2, after "Select a call" and 2001.
	// The refused 2003 did not move it.
	EXPECT_EQ(p.activated, 2);
	EXPECT_EQ(p.stepper->value(), 5);
	EXPECT_EQ(p.triggered, 1);
	EXPECT_EQ(p.row, 1);
	// Bob Card is row 2, as the disabled header counts as row 0.
	EXPECT_EQ(p.drawn->currentIndex().row(), 2);
	EXPECT_EQ(p.pressed->presses, 1);
	EXPECT_EQ(p.pressed->menus, 0) << "the menu request is posted";
	QCoreApplication::processEvents();
	EXPECT_EQ(p.pressed->menus, 1);
	// The image is in device pixels: at a ratio of 2 it is 800 by 840. It also shows that the
	// resize row took effect before the grab and that the malformed one changed nothing.
	EXPECT_EQ(QImage(grab).size(), QSize(400, 420) * p.window.devicePixelRatio());
	// Done after the table, since the click row there needs the action enabled.
	p.action->setEnabled(false);
	EXPECT_EQ(control.handle(QStringLiteral("click\taction:Merge")),
		QStringLiteral("error\taction:Merge is disabled"));
}

TEST(TestControl, AnswersEachLineOnTheSocket)
{
	QTemporaryDir dir;
	const QString path = dir.filePath(QStringLiteral("control"));
	TestControl control(path, [](std::string_view) {});
	ASSERT_TRUE(control.listening());
	ControlPanel p;
	p.window.show();
	QLocalSocket socket;
	socket.connectToServer(path);
	ASSERT_TRUE(socket.waitForConnected(5000));
	// Two requests in one write, answered in order.
	socket.write("type\tfield\t5\ntext\tfield\n");
	// A read may bring part of an answer or both at once, so the bytes are gathered until two
	// newlines are in.
	QByteArray answers;
	ASSERT_TRUE(spinUntil([&] {
		answers += socket.readAll();
		return answers.count('\n') >= 2;
	}));
	EXPECT_EQ(answers, "ok\nok\t5\n");
}

// A request that opens a dialog answers once the dialog closes. A client
// that leaves meanwhile has its socket kept until that request is over,
// not deleted inside the dialog's own event loop under the reading.
TEST(TestControl, AClientLeavingWhileADialogIsOpenIsDroppedAfterItsRequest)
{
	QTemporaryDir dir;
	const QString path = dir.filePath(QStringLiteral("control"));
	TestControl control(path, [](std::string_view) {});
	ASSERT_TRUE(control.listening());
	QWidget window;
	auto *open = new QPushButton(QStringLiteral("Open"), &window);
	open->setObjectName(QStringLiteral("open"));
	window.show();
	// Held by pointer so that the client can be destroyed from inside the dialog's timer, while
	// the test function is still waiting.
	auto socket = std::make_unique<QLocalSocket>();
	bool left = false, closedWhileGone = false;
	// Runs inside the control's handling of the click request, which cannot finish until this
	// lambda returns.
	QObject::connect(open, &QPushButton::clicked, [&] {
		QDialog dialog(&window);
		QTimer poll;
		QObject::connect(&poll, &QTimer::timeout, [&] {
			// The first tick makes the client leave; later ticks watch how the control takes it.
			if (socket) {
				socket->abort();
				socket.reset();
				left = true;
				return;
			}
			// Closed once the control has seen the client go.
			for (auto *s : control.findChildren<LocalConnection *>())
				if (!s->isOpen())
					closedWhileGone = true;
			// An empty list means the connection was deleted too early. The dialog is closed then
			// too, so the test fails on closedWhileGone instead of hanging.
			if (closedWhileGone || control.findChildren<LocalConnection *>().isEmpty())
				dialog.reject();
		});
		poll.start(10);
		dialog.exec();
	});
	socket->connectToServer(path);
	ASSERT_TRUE(socket->waitForConnected(5000));
	socket->write("click\topen\n");
	// The list is also empty before the control has accepted the client, so left must be true as
	// well.
	ASSERT_TRUE(spinUntil([&] { return left && control.findChildren<LocalConnection *>().isEmpty(); }));
	EXPECT_TRUE(closedWhileGone) << "the socket was deleted while its request was still open";
}

} // namespace
} // namespace rovuzo::ui
