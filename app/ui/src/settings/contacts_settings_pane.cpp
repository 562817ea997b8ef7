/*
 * Builds the contacts settings page: a source picker, a block on macOS contacts access and a
 * presence switch. User actions call the app or the contact store, and subscriptions to the
 * settings and to the access state bring the result back to the controls. The access block exists
 * only if a store was supplied, and it is rebuilt whole when the state changes.
 */
#include <rovuzo/ui/settings/contacts_settings_pane.h>

#include "settings/settings_pane_kit.h"

#include <rovuzo/app/contacts/contacts_window_rules.h>
#include <rovuzo/ui/settings/settings_window.h>

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace rovuzo::ui {

namespace {

// The position here is also the index in the picker, in both directions: choosing entry 1 sets
// internalContacts, and that mode selects entry 1.
constexpr ContactsMode kModes[] = {ContactsMode::all, ContactsMode::internalContacts, ContactsMode::macOS};

} // namespace

// One shared instance, created on first use and returned by reference, so callers can change it in
// place. A pane keeps its own services object, taken by value.
ContactsPaneServices &contactsPaneServices()
{
	static ContactsPaneServices services;
	return services;
}

ContactsSettingsPane::ContactsSettingsPane(
	std::shared_ptr<AppState> app, ContactsPaneServices services, QWidget *parent)
    : QWidget(parent), app_(std::move(app)), s_(std::move(services))
{
	setObjectName(QStringLiteral("contactsPane"));
	auto *v = new QVBoxLayout(this);
	v->setContentsMargins(0, 0, 0, 0);
	v->setSpacing(16);

	auto *source = new SettingsCard(std::string("Source"), "Contacts source", std::nullopt);
	auto *modeRow = new QHBoxLayout;
	modeRow->addWidget(new QLabel(QStringLiteral("Mode")));
	mode_ = new QComboBox;
	mode_->setObjectName(QStringLiteral("contactsPaneMode"));
	for (const ContactsMode m : kModes)
		mode_->addItem(QString::fromStdString(contactsModeTitle(m)));
	connect(mode_, &QComboBox::activated, this, [this](int i) { app_->setContactsMode(kModes[i], "settings"); });
	modeRow->addWidget(mode_);
	modeRow->addStretch(1);
	source->body()->addLayout(modeRow);
	source->body()->addWidget(caption(QString::fromStdString(contactsSourceCaption(folder()))));
	if (s_.store) {
		// A lasting holder whose content rebuildAccess() swaps. It must exist before the first
		// rebuild and before the subscription below.
		access_ = new QWidget;
		source->body()->addWidget(access_);
		rebuildAccess();
		accessWatch_ = s_.store->macOSAccessState.subscribe([this](const auto &) { rebuildAccess(); });
	}
	v->addWidget(source);

	auto *presenceCard = new SettingsCard(std::string("Presence"), "Internal contact presence", std::nullopt);
	presence_ = new QCheckBox(QStringLiteral("Enable presence subscriptions"));
	presence_->setObjectName(QStringLiteral("contactsPanePresence"));
	// clicked fires for user clicks and not for setChecked, so the settings callback below can
	// update the box without blocking signals.
	connect(presence_, &QCheckBox::clicked, this,
		[this](bool on) { app_->setInternalContactsPresenceEnabled(on, "settings"); });
	presenceCard->body()->addWidget(presence_);
	presenceCard->body()->addWidget(
		caption(QStringLiteral("When enabled, Rovuzo can subscribe to presence for internal contacts that have "
				       "presence enabled. This may increase SIP traffic.")));
	presenceCard->body()->addWidget(caption(
		QStringLiteral("Presence requires SIP SUBSCRIBE/NOTIFY support from your server. Internal contacts "
			       "can opt into presence individually.")));
	v->addWidget(presenceCard);
	v->addStretch(1);

	// Used both for the first fill and as the settings callback, so the two cannot drift apart.
	const auto show = [this](const AppSettings &settings) {
		mode_->setCurrentIndex(
			int(std::find(std::begin(kModes), std::end(kModes), settings.contactsMode) - kModes));
		presence_->setChecked(settings.internalContactsPresenceEnabled);
	};
	show(app_->settings.get());
	settingsWatch_ = app_->settings.subscribe(show);
}

ContactsSettingsPane::~ContactsSettingsPane() = default;

// Without a store this returns the literal text with the variable name unexpanded, fit for display
// but not a usable path.
std::string ContactsSettingsPane::folder() const
{
	return s_.store ? s_.store->addressBook().location().string() : std::string("$XDG_DATA_HOME/contacts");
}

// Needs a store and the holder widget; the constructor calls and subscribes it only when a store
// is present.
void ContactsSettingsPane::rebuildAccess()
{
	const MacOSContactsAccessState state = s_.store->macOSAccessState.get();
	// Replaced whole: the old controls may hold the button that was clicked.
	auto *fresh = new QWidget;
	fresh->setObjectName(QStringLiteral("contactsPaneAccess"));
	auto *v = new QVBoxLayout(fresh);
	v->setContentsMargins(0, 0, 0, 0);
	v->setSpacing(8);
	auto *row = new QHBoxLayout;
	row->setSpacing(12);
	auto *label = new QLabel(QStringLiteral("Access"));
	label->setForegroundRole(QPalette::PlaceholderText);
	row->addWidget(label);
	row->addStretch(1);
	auto *chip = new StatusChip(contactsAccessChip(state));
	chip->setObjectName(QStringLiteral("contactsPaneAccessChip"));
	row->addWidget(chip);
	v->addLayout(row);
	// Just these two states add controls under the chip: a request button while undecided, or a
	// hint and a folder button after a refusal.
	if (state == MacOSContactsAccessState::notDetermined) {
		auto *request = new QPushButton(QStringLiteral("Request Contacts Access\u2026"));
		request->setObjectName(QStringLiteral("contactsPaneRequest"));
		connect(request, &QPushButton::clicked, this, [this] { s_.store->requestMacOSAccess("settings"); });
		v->addWidget(request, 0, Qt::AlignLeft);
	} else if (state == MacOSContactsAccessState::denied) {
		v->addWidget(caption(QString::fromStdString(contactsDeniedHint(folder()))));
		auto *open = new QPushButton(QStringLiteral("Open vCard Folder..."));
		open->setObjectName(QStringLiteral("contactsPaneOpen"));
		connect(open, &QPushButton::clicked, this, [this] {
			if (s_.openFolder)
				s_.openFolder(QString::fromStdString(folder()));
		});
		v->addWidget(open, 0, Qt::AlignLeft);
	}
	// A widget can have only one layout, so the first call creates it and later calls reuse it.
	auto *layout = access_->layout() ? access_->layout() : new QVBoxLayout(access_);
	layout->setContentsMargins(0, 0, 0, 0);
	// Takes items from the front until none are left. Deleting a layout item does not delete its
	// widget, so each is dealt with separately.
	while (QLayoutItem *item = layout->takeAt(0)) {
		if (QWidget *w = item->widget()) {
			// Out of the tree now, deleted once the event that got us here is done.
			w->hide();
			w->setParent(nullptr);
			w->deleteLater();
		}
		delete item;
	}
	layout->addWidget(fresh);
}

} // namespace rovuzo::ui
