#include <rovuzo/ui/shell/windows.h>

#include <rovuzo/app/windows/menu_rules.h>

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

namespace rovuzo::ui {

namespace {

QWidget *placeholder(const WindowSpec &spec)
{
	auto *w = new QWidget;
	auto *layout = new QVBoxLayout(w);
	auto *label = new QLabel(QStringLiteral("%1 will appear here in a later version.")
					 .arg(QString::fromUtf8(spec.title.data(), qsizetype(spec.title.size()))));
	label->setAlignment(Qt::AlignCenter);
	label->setObjectName(QStringLiteral("placeholder"));
	layout->addWidget(label);
	return w;
}

// Room kept for the title bar and borders the window manager adds.
constexpr int kFrameAllowanceWidth = 16;
constexpr int kFrameAllowanceHeight = 48;

// Escape and Ctrl+W close a secondary window.
void addCloseShortcuts(QWidget *w)
{
	QList<QKeySequence> keys = {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)};
	// The desktop's own close key too, where it has another one.
	for (const QKeySequence &key : QKeySequence::keyBindings(QKeySequence::Close))
		if (!keys.contains(key))
			keys.append(key);
	for (const QKeySequence &key : keys) {
		auto *shortcut = new QShortcut(key, w);
		shortcut->setContext(Qt::WindowShortcut);
		QObject::connect(shortcut, &QShortcut::activated, w, &QWidget::close);
	}
}

} // namespace

void fitIntoAvailableArea(QWidget &w)
{
	QScreen *screen = w.screen() ? w.screen() : QGuiApplication::primaryScreen();
	if (!screen)
		return;
	const QRect area = screen->availableGeometry();
	const QMargins frame =
		w.windowHandle() && w.isVisible()
			? w.windowHandle()->frameMargins()
			: QMargins(kFrameAllowanceWidth / 2, kFrameAllowanceHeight - 8, kFrameAllowanceWidth / 2, 8);
	const QSize room(area.width() - frame.left() - frame.right(), area.height() - frame.top() - frame.bottom());
	// A window's minimum holds where it fits; on a smaller screen (or at a
	// larger scale factor) the window takes the room there is, its
	// scrolling parts giving way.
	const QSize least = w.minimumSize().expandedTo(w.minimumSizeHint());
	if (!room.isEmpty() && (least.width() > room.width() || least.height() > room.height()))
		w.setMinimumSize(least.boundedTo(room));
	QSize size = w.size().boundedTo(room).expandedTo(w.minimumSize());
	w.resize(size);
	// Keep the whole frame inside the area: move in from the far edges
	// first, then from the near ones.
	QPoint at = w.pos();
	at.setX(std::min(at.x(), area.right() + 1 - frame.right() - size.width()));
	at.setY(std::min(at.y(), area.bottom() + 1 - frame.bottom() - size.height()));
	at.setX(std::max(at.x(), area.left() + frame.left()));
	at.setY(std::max(at.y(), area.top() + frame.top()));
	w.move(at);
}

WindowRegistry::WindowRegistry(QObject *parent) : QObject(parent) {}

WindowRegistry::~WindowRegistry()
{
	for (auto &[id, w] : windows_)
		delete w.data();
}

void WindowRegistry::setFactory(const std::string &id, Factory factory)
{
	factories_[id] = std::move(factory);
}

QWidget *WindowRegistry::open(const std::string &id)
{
	const WindowSpec *spec = findWindowSpec(id);
	if (!spec)
		return nullptr;
	QPointer<QWidget> &w = windows_[id];
	if (!w) {
		auto f = factories_.find(id);
		w = (f != factories_.end() && f->second) ? f->second() : placeholder(*spec);
		w->setObjectName(QString::fromStdString(id));
		w->setWindowTitle(QString::fromUtf8(spec->title.data(), qsizetype(spec->title.size())));
		w->resize(spec->width, spec->height);
		if (id != "main")
			addCloseShortcuts(w);
		fitIntoAvailableArea(*w);
	}
	// A minimised window comes back as it was.
	if (w->isMinimized())
		w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
	w->show();
	w->raise();
	w->activateWindow();
	return w;
}

QWidget *WindowRegistry::window(const std::string &id) const
{
	auto it = windows_.find(id);
	return it == windows_.end() ? nullptr : it->second.data();
}

} // namespace rovuzo::ui
