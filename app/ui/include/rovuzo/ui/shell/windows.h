// The application's windows, reached by identifier ("main", "settings",
// "journal", "contacts", "status"), each created once with its title and
// default size; opening one that exists brings it to the front.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <string>

namespace rovuzo::ui {

// Shrinks and moves a window so that it and its frame lie inside its
// screen's available area (no smaller than its minimum size).
void fitIntoAvailableArea(QWidget &w);

class WindowRegistry final : public QObject {
	Q_OBJECT
public:
	using Factory = std::function<QWidget *()>;

	explicit WindowRegistry(QObject *parent = nullptr);
	~WindowRegistry() override;

	// Supplies the content of a window; without one the window shows a
	// placeholder that names it.
	void setFactory(const std::string &id, Factory factory);

	// Shows the window (creating it on first use, inside the screen's
	// available area) and raises it, bringing it back when minimised. The
	// secondary windows close on Escape and Ctrl+W. Null for an unknown id.
	QWidget *open(const std::string &id);
	// The window when it exists.
	QWidget *window(const std::string &id) const;

private:
	std::map<std::string, Factory> factories_;
	std::map<std::string, QPointer<QWidget>> windows_;
};

} // namespace rovuzo::ui
