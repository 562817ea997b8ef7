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

class WindowRegistry final : public QObject {
	Q_OBJECT
public:
	using Factory = std::function<QWidget *()>;

	explicit WindowRegistry(QObject *parent = nullptr);
	~WindowRegistry() override;

	// Supplies the content of a window; without one the window shows a
	// placeholder that names it.
	void setFactory(const std::string &id, Factory factory);

	// Shows the window (creating it on first use) and raises it. Null for an
	// unknown id.
	QWidget *open(const std::string &id);
	// The window when it exists.
	QWidget *window(const std::string &id) const;

private:
	std::map<std::string, Factory> factories_;
	std::map<std::string, QPointer<QWidget>> windows_;
};

} // namespace rovuzo::ui
