/*
 * Builds the settings window: a sidebar of panes beside a header, a save failure line and the one
 * pane that is alive. app_->settingsPane holds the choice: a click in the sidebar sets it, and its
 * subscription calls showPane(), which moves the sidebar row, deletes the old pane and builds the
 * next from a table of factories. Hiding and showing the window rebuilds the pane from the stored
 * settings. The card, the row hairline and the table of places that panes use are defined here
 * too.
 */
#include <rovuzo/ui/settings/settings_window.h>

#include "settings/settings_pane_kit.h"

#include <rovuzo/app/settings/settings_rules.h>
#include <rovuzo/core/config/app_paths.h>
#include <rovuzo/core/diagnostics/diagnostic_log_store.h>
#include <rovuzo/core/diagnostics/logger.h>
#include <rovuzo/sounds/system_sound_outputs.h>
#include <rovuzo/ui/settings/audio_profiles_pane.h>
#include <rovuzo/ui/settings/contacts_settings_pane.h>
#include <rovuzo/ui/settings/remote_pane.h>
#include <rovuzo/ui/settings/updates_pane.h>
#include <rovuzo/ui/shell/file_manager.h>

#include <QColor>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <utility>
namespace rovuzo::ui {

namespace {

// Panes built by their own code; the rest show what is not built yet.
const std::map<SettingsPane, SettingsPaneFactory> &paneFactories()
{
	// The factories pass no parent; showPane() gives the pane one when it adds it to the detail
	// layout.
	static const std::map<SettingsPane, SettingsPaneFactory> factories = {
		{SettingsPane::accounts, [](const PaneApp &app) -> QWidget * { return new AccountSettingsPane(app); }},
		{SettingsPane::calls, [](const PaneApp &app) -> QWidget * { return new CallsSettingsPane(app); }},
		{SettingsPane::codecs, [](const PaneApp &app) -> QWidget * { return new CodecsSettingsPane(app); }},
		{SettingsPane::logging, [](const PaneApp &app) -> QWidget * { return new LoggingSettingsPane(app); }},
		{SettingsPane::sounds, [](const PaneApp &app) -> QWidget * { return new SoundsSettingsPane(app); }},
		{SettingsPane::network, [](const PaneApp &app) -> QWidget * { return new NetworkSettingsPane(app); }},
		{SettingsPane::contacts,
			[](const PaneApp &app) -> QWidget * {
				return new ContactsSettingsPane(app, contactsPaneServices());
			}},
		{SettingsPane::updates, [](const PaneApp &app) -> QWidget * { return new UpdatesSettingsPane(app); }},
		{SettingsPane::audioProfiles,
			[](const PaneApp &app) -> QWidget * {
				return new AudioProfilesSettingsPane(app, audioProfilesPaneServices());
			}},
		{SettingsPane::remote, [](const PaneApp &app) -> QWidget * { return new RemoteSettingsPane(app); }},
	};
	return factories;
}

// What a pane without its own code is for.
QString notBuiltNote(SettingsPane pane)
{
	switch (pane) {
	case SettingsPane::contacts:
		return QStringLiteral("Not built yet: choosing the contacts source and presence subscriptions.");
	default:
		return {};
	}
}

// A thin hairline drawn over the bottom edge of its parent.
class RowHairline final : public QWidget {
public:
	// The hairline is a child of the row but not part of its layout, so it has to follow the row's
	// size itself. It watches the row's events because a child is not told when its parent is
	// resized.
	explicit RowHairline(QWidget *row) : QWidget(row)
	{
		setObjectName(QStringLiteral("rowSeparator"));
		// Clicks on the bottom pixel go through to the row.
		setAttribute(Qt::WA_TransparentForMouseEvents);
		row->installEventFilter(this);
		place();
		raise();
	}

protected:
	bool eventFilter(QObject *, QEvent *e) override
	{
		if (e->type() == QEvent::Resize || e->type() == QEvent::Show)
			place();
		// False lets the row handle the event as usual; this filter only looks on.
		return false;
	}
	void paintEvent(QPaintEvent *) override
	{
		QPainter p(this);
		p.fillRect(rect(), toQColor(palette::divider()));
	}

private:
	void place()
	{
		// A row 300 wide and 40 high gives the rectangle 0, 39, 300, 1: the last line of pixels
		// inside the row.
		auto *row = parentWidget();
		setGeometry(0, row->height() - 1, row->width(), 1);
	}
};

} // namespace

// ---- places

SettingsPlaces &settingsPlaces()
{
	// One table for the whole program, handed out by reference. Its entries are functions, so a
	// path is looked up at each call and not when the table is made.
	static SettingsPlaces places{
		[] { return QString::fromStdString(Logger::shared().path()); },
		[] { return QString::fromStdString(DiagnosticLogStore::shared().path()); },
		[] {
			const auto manifest = programBundleDir() / "engine-stack-manifest.json";
			std::error_code ec;
			// With an error code this does not throw: a manifest that is missing or can't be
			// examined gives an empty string.
			return std::filesystem::is_regular_file(manifest, ec)
				       ? QString::fromStdString(manifest.string())
				       : QString();
		},
		[] { return QString::fromStdString(AppPaths::soundsDir().string()); },
		[](const QString &path, bool folder, QObject *context, std::function<void(bool)> done) {
			revealOnDesktop(path, folder, context, std::move(done));
		},
	};
	return places;
}

// ---- kit

SettingsCard::SettingsCard(const std::optional<std::string> &eyebrow, const std::string &title,
	const std::optional<std::string> &subtitle, Tone tone, bool emphasized, QWidget *parent)
    : QWidget(parent), surface_(new Surface(tone, emphasized, 16))
{
	auto *outer = new QVBoxLayout(this);
	outer->setContentsMargins(0, 0, 0, 0);
	outer->addWidget(surface_);
	auto *stack = new QVBoxLayout;
	stack->setSpacing(12);
	stack->setContentsMargins(0, 0, 0, 0);
	stack->addWidget(new SectionTitle(eyebrow, title, subtitle, HeadingLevel::section));
	// Callers add their own rows here through body(). The spacing of 12 parts this layout from the
	// title, the 8 parts the rows in it.
	body_ = new QVBoxLayout;
	body_->setSpacing(8);
	body_->setContentsMargins(0, 0, 0, 0);
	stack->addLayout(body_);
	surface_->contentLayout()->addLayout(stack);
}

void SettingsCard::setTitle(const std::string &title)
{
	// The label is found by its object name, at any depth in the card; without a label of that
	// name the call changes nothing.
	if (auto *t = findChild<QLabel *>(QStringLiteral("title")))
		t->setText(qstr(title));
}

QWidget *addRowSeparator(bool show, QWidget *row)
{
	// The hairline belongs to the row as its child and goes with it, so the pointer is not kept.
	// The row is returned either way, which lets a caller wrap the call in addWidget().
	if (show)
		new RowHairline(row);
	return row;
}

// ---- the window

SettingsWindow::SettingsWindow(PaneApp app, QWidget *parent) : QWidget(parent), app_(std::move(app))
{
	setMinimumSize(900, 560);
	auto *split = new QHBoxLayout(this);
	split->setContentsMargins(0, 0, 0, 0);
	split->setSpacing(0);

	sidebar_ = new QListWidget;
	sidebar_->setObjectName(QStringLiteral("settingsSidebar"));
	// A list's own size hint is 256 wide; at the window's smallest size the
	// panes need those 36 pixels.
	sidebar_->setFixedWidth(220);
	sidebar_->setIconSize(QSize(18, 18));
	sidebar_->setFrameShape(QFrame::NoFrame);
	// Rows are added in the order of allSettingsPanes(); showPane() finds a row by the pane's
	// index in that list, so the two orders must stay the same.
	for (SettingsPane pane : allSettingsPanes()) {
		auto *item = new QListWidgetItem(
			QIcon(symbolPixmap(settingsPaneSystemImage(pane), 36, palette().color(QPalette::WindowText))),
			qstr(settingsPaneTitle(pane)));
		item->setData(Qt::UserRole, static_cast<int>(pane));
		sidebar_->addItem(item);
	}
	split->addWidget(sidebar_);

	detail_ = new QWidget;
	detail_->setObjectName(QStringLiteral("settingsDetail"));
	auto *column = new QVBoxLayout(detail_);
	column->setContentsMargins(20, 20, 20, 20);
	column->setSpacing(18);
	header_ = new QWidget;
	header_->setObjectName(QStringLiteral("settingsHeader"));
	title_ = new HeadingLabel({}, HeadingLevel::window);
	title_->setObjectName(QStringLiteral("settingsTitle"));
	QFont f = title_->font();
	f.setPointSizeF(f.pointSizeF() * 1.6);
	f.setWeight(QFont::DemiBold);
	title_->setFont(f);
	brand_ = makeBrandLockup(this);
	brand_->setFixedWidth(120);
	brand_->setFixedHeight(40);
	headerLayout_ = new QBoxLayout(QBoxLayout::LeftToRight, header_);
	headerLayout_->setContentsMargins(0, 0, 0, 0);
	column->addWidget(header_);
	saveFailure_ = wrapped({});
	saveFailure_->setObjectName(QStringLiteral("settingsSaveFailure"));
	// The message is shown as it is, even when the error text in it looks like markup.
	saveFailure_->setTextFormat(Qt::PlainText);
	saveFailure_->setForegroundRole(QPalette::BrightText);
	saveFailure_->setAutoFillBackground(true);
	{
		// The filled background is drawn in the Window colour and the text in BrightText, so both
		// are set on the label's own palette and stay the same in a light or dark theme.
		QPalette p = saveFailure_->palette();
		p.setColor(QPalette::Window, QColor(0xB0, 0x2A, 0x2A));
		p.setColor(QPalette::BrightText, Qt::white);
		saveFailure_->setPalette(p);
	}
	saveFailure_->setMargin(8);
	saveFailure_->hide();
	column->addWidget(saveFailure_);
	body_ = new QVBoxLayout;
	body_->setContentsMargins(0, 0, 0, 0);
	column->addLayout(body_, 1);
	split->addWidget(detail_, 1);
	headerStacked_ = true; // so the first arrangement builds the side-by-side one
	arrangeHeader();

	// Connected only after the rows are in, so filling the list can't change the chosen pane.
	connect(sidebar_, &QListWidget::currentRowChanged, this, [this](int row) {
		if (row < 0)
			return;
		const auto pane = static_cast<SettingsPane>(sidebar_->item(row)->data(Qt::UserRole).toInt());
		// Setting the property reaches showPane() through the subscription below. When it already
		// holds this pane there is no change to report, so showPane() is called directly.
		if (app_->settingsPane.get() != pane)
			app_->settingsPane.set(pane);
		else
			showPane(pane);
	});
	// The callbacks hold a guarded pointer, which turns null when the window is destroyed; a late
	// call then does nothing.
	QPointer<SettingsWindow> guard(this);
	subscriptions_.push_back(app_->settingsPane.subscribe([guard](SettingsPane pane) {
		if (guard)
			guard->showPane(pane);
	}));
	subscriptions_.push_back(app_->profileError.subscribe([guard](const std::optional<std::string> &error) {
		if (guard)
			guard->showSaveFailure(error);
	}));
	// The pane comes first, because the save failure text names the pane in shown_.
	showPane(app_->settingsPane.get());
	showSaveFailure(app_->profileError.get());
}

void SettingsWindow::showSaveFailure(const std::optional<std::string> &error)
{
	// The error line of the main window may hold other things.
	if (!error || !isConfigurationSaveFailure(*error)) {
		saveFailure_->hide();
		return;
	}
	const std::string_view pane = shown_ ? settingsPaneTitle(*shown_) : std::string_view("Settings");
	saveFailure_->setText(qstr(settingsSaveFailureText(pane, *error)));
	saveFailure_->show();
}

void SettingsWindow::showEvent(QShowEvent *e)
{
	QWidget::showEvent(e);
	// Spontaneous events come from the window system, as when the window is minimized and
	// restored; those keep the pane and its unsaved edits. A show that follows no hide also keeps
	// the pane the constructor built.
	if (!std::exchange(hidden_, false) || e->spontaneous())
		return;
	// What the pane held unsaved goes; it reads the settings again.
	shown_.reset();
	// With shown_ empty, showPane() does not stop at its early return for the same pane, so the
	// old pane is deleted and a new one built.
	showPane(app_->settingsPane.get());
}

void SettingsWindow::hideEvent(QHideEvent *e)
{
	QWidget::hideEvent(e);
	if (!e->spontaneous())
		hidden_ = true;
}

SettingsWindow::~SettingsWindow()
{
	// Dropped by hand at the start, before the members and the child widgets are destroyed.
	subscriptions_.clear();
}

void SettingsWindow::showPane(SettingsPane pane)
{
	const auto panes = allSettingsPanes();
	const int row = int(std::find(panes.begin(), panes.end(), pane) - panes.begin());
	if (sidebar_->currentRow() != row) {
		// Without the block, the row change would come back through the currentRowChanged handler
		// and enter showPane() again in the middle of this call.
		const QSignalBlocker block(sidebar_);
		sidebar_->setCurrentRow(row);
	}
	// Both parts are needed: shown_ alone would not notice that the pane widget is gone.
	if (shown_ == pane && pane_)
		return;
	shown_ = pane;
	title_->setText(qstr(settingsPaneTitle(pane)));
	// The old pane goes before the new one is built, so two panes never exist side by side here.
	// Deleting a widget also takes it out of body_.
	if (pane_)
		delete pane_.data();
	auto f = paneFactories().find(pane);
	if (f != paneFactories().end()) {
		pane_ = f->second(app_);
	} else {
		auto *note = new QWidget;
		auto *col = new QVBoxLayout(note);
		col->setContentsMargins(0, 0, 0, 0);
		auto *text = caption(notBuiltNote(pane));
		text->setObjectName(QStringLiteral("notBuiltNote"));
		col->addWidget(text);
		col->addStretch(1);
		pane_ = note;
	}
	pane_->setObjectName(QStringLiteral("pane-") + qstr(rawValue(pane)));
	body_->addWidget(pane_, 1);
	// The new title may be wider or narrower than the last, so the header may have to change its
	// arrangement without any resize.
	arrangeHeader();
}

void SettingsWindow::resizeEvent(QResizeEvent *e)
{
	QWidget::resizeEvent(e);
	arrangeHeader();
}

void SettingsWindow::arrangeHeader()
{
	// Side by side when the title, 16 points and the 120-point brand fit.
	const int available = detail_->width() - 40;
	// The 40 is the detail column's margins, 20 on each side. With the detail 680 wide, 640 are
	// available: a title of 504 just fits beside the brand (504 + 16 + 120 = 640), one of 505
	// stacks.
	const bool stack = title_->sizeHint().width() + 16 + 120 > available && detail_->width() > 0;
	if (stack == headerStacked_)
		return;
	headerStacked_ = stack;
	// Only the layout items and the stretch are deleted here. The title and brand widgets live on
	// and are added again below in the new direction.
	while (headerLayout_->count())
		delete headerLayout_->takeAt(0);
	if (stack) {
		headerLayout_->setDirection(QBoxLayout::TopToBottom);
		headerLayout_->setSpacing(10);
		headerLayout_->addWidget(title_, 0, Qt::AlignLeft);
		headerLayout_->addWidget(brand_, 0, Qt::AlignLeft);
	} else {
		headerLayout_->setDirection(QBoxLayout::LeftToRight);
		headerLayout_->setSpacing(16);
		headerLayout_->addWidget(title_, 0, Qt::AlignTop);
		headerLayout_->addStretch(1);
		headerLayout_->addWidget(brand_, 0, Qt::AlignTop | Qt::AlignRight);
	}
}

} // namespace rovuzo::ui
