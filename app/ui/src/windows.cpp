/*
 * Opens windows by string id and keeps at most one live widget per id. open() looks up the spec,
 * then reuses the remembered widget or builds one from the registered factory, with a placeholder
 * label when there is no factory, and shows and raises it. An id without a spec yields null and
 * leaves no entry.
 */
#include <rovuzo/ui/windows.h>

#include <rovuzo/app/menu_rules.h>

#include <QLabel>
#include <QVBoxLayout>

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

} // namespace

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
	// The QPointer turns null once its widget is destroyed, so the next open() builds a new one.
	QPointer<QWidget> &w = windows_[id];
	if (!w) {
		auto f = factories_.find(id);
		w = (f != factories_.end() && f->second) ? f->second() : placeholder(*spec);
		w->setObjectName(QString::fromStdString(id));
		w->setWindowTitle(QString::fromUtf8(spec->title.data(), qsizetype(spec->title.size())));
		w->resize(spec->width, spec->height);
	}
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
