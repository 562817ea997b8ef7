// The "Contacts" settings pane: the contacts source, the address book's
// access with the next step, and presence subscriptions for internal contacts.
#pragma once

#include <rovuzo/app/contacts/contacts_store.h>
#include <rovuzo/app/model/app_state.h>

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QComboBox;
class QCheckBox;

namespace rovuzo::ui {

// The store and the folder opener the pane uses; the program sets them once
// (none: the pane leaves out the access row).
struct ContactsPaneServices {
	std::shared_ptr<ContactsStore> store;
	std::function<void(const QString &folder)> openFolder;
};
ContactsPaneServices &contactsPaneServices();

class ContactsSettingsPane final : public QWidget {
	Q_OBJECT
public:
	ContactsSettingsPane(std::shared_ptr<AppState> app, ContactsPaneServices services, QWidget *parent = nullptr);
	~ContactsSettingsPane() override;

private:
	void rebuildAccess();
	// The address book's folder, as the store has it.
	std::string folder() const;

	std::shared_ptr<AppState> app_;
	ContactsPaneServices s_;
	QWidget *access_ = nullptr;
	QComboBox *mode_ = nullptr;
	QCheckBox *presence_ = nullptr;
	Cancellable accessWatch_, settingsWatch_;
};

} // namespace rovuzo::ui
