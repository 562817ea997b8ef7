// The "Link handlers" card over a handler table in memory: the rows show each
// scheme's handler, Set and Use Rovuzo change it, the two switches save at
// once, and a slow desktop never holds the window.
#include "fake_app_services.h"
#include "fake_link_registry.h"
#include "ui_support.h"

#include <rovuzo/ui/design/design_kit.h>
#include <rovuzo/ui/design/icons.h>
#include <rovuzo/ui/settings/call_link_section.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace rovuzo::ui {
namespace {

using testing_support::FakeRegistry;
using testing_support::StateHarness;

// The table in memory behind a gate: reads of the default handler wait until
// the test opens it, as xdg-mime on a busy desktop does.
class GatedRegistry final : public LinkHandlerRegistry {
public:
	// Shares the fixture's table instead of copying it, so the entries made in SetUp are what a
	// reading finds once the gate is open.
	explicit GatedRegistry(std::shared_ptr<FakeRegistry> inner) : inner_(std::move(inner)) {}
	// May be called once per registry: a promise takes a single value, and a second set_value
	// throws.
	void open() { gate_.set_value(); }

	// Of all the calls, defaultHandler alone waits at the gate. The others pass straight through,
	// so a reading stalls at its first question for a default handler.
	std::string ownId() override { return inner_->ownId(); }
	std::optional<std::string> defaultHandler(const std::string &scheme) override
	{
		// The limit keeps a gate that stays shut from hanging the reading thread for good: after
		// 20 s the scheme simply counts as having no default.
		if (opened_.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
			return std::nullopt; // the test failed to open it
		return inner_->defaultHandler(scheme);
	}
	std::vector<std::string> handlers(const std::string &scheme) override { return inner_->handlers(scheme); }
	std::optional<Application> application(const std::string &id) override { return inner_->application(id); }
	int registerApplication(const std::string &id) override { return inner_->registerApplication(id); }
	int setDefaultHandler(const std::string &scheme, const std::string &id) override
	{
		return inner_->setDefaultHandler(scheme, id);
	}

private:
	std::shared_ptr<FakeRegistry> inner_;
	std::promise<void> gate_;
	// Taken from gate_, so it must stay declared after it, as members are initialised in that
	// order. Waiting does not use up the value, so once the gate is open each later scheme is
	// answered without delay.
	std::shared_future<void> opened_ = gate_.get_future().share();
};

// Builds the card from the bottom up: table, handlers, section. A test that needs the gate
// replaces the handlers before it makes its section, because the section is given them at
// construction.
class CallLinkSectionTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		installIconTheme();
		h.start();
		registry->apps["rovuzo.desktop"] = {"Rovuzo", "/h/rovuzo.desktop"};
		registry->apps["zoiper.desktop"] = {"Zoiper", "/usr/share/applications/zoiper.desktop"};
		// Gives the rows three different states: sip belongs to another app, tel to Rovuzo, and
		// callto and sips have no default at all.
		registry->lists["sip"] = {"zoiper.desktop"};
		registry->defaults["sip"] = "zoiper.desktop";
		registry->defaults["tel"] = "rovuzo.desktop";
	}
	void showSection()
	{
		section = std::make_unique<CallLinkSection>(h.state, handlers);
		section->resize(760, 900);
		section->show();
		// A failed ASSERT leaves this function but not the calling test, and it needs a function
		// that returns void.
		ASSERT_TRUE(test::spinUntil([this] { return answered(); })) << "no rows from the desktop";
	}
	template <typename W>
	W *find(const QString &name) const
	{
		// Gives null when no such widget exists. answered() relies on that for the sip row, while
		// text() and click() need the name to be there.
		return section->findChild<W *>(name);
	}
	QString text(const QString &label) const { return find<QLabel>(label)->text(); }
	bool answered() const
	{
		// Both halves are needed: the row is missing until the first answer, and the label comes
		// back with each click. The row is tested first, so the label is not looked at before
		// there are rows.
		return find<QWidget>("handlerRow-sip") && !find<QLabel>("handlersChecking")->isVisible();
	}
	// Clicks and waits until the desktop's answer is on the card.
	void click(const QString &button)
	{
		QTest::mouseClick(find<QPushButton>(button), Qt::LeftButton);
		// Looked at before the event loop turns, so the label must go up within the click itself.
		// A disabled button ignores the mouse and fails here too.
		EXPECT_TRUE(find<QLabel>("handlersChecking")->isVisible()) << button.toStdString();
		EXPECT_TRUE(test::spinUntil([this] { return answered(); })) << button.toStdString();
	}

	StateHarness h;
	std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
	std::shared_ptr<CallLinkHandlers> handlers =
		std::make_shared<CallLinkHandlers>(registry, [](std::string_view) {});
	// Declared last and so destroyed first, while the state and the handlers it was given still
	// exist.
	std::unique_ptr<CallLinkSection> section;
};

TEST_F(CallLinkSectionTest, RowsShowTheHandlersAndButtonsFollowThem)
{
	showSection();
	test::saveGrab(*section, QStringLiteral("call-link-section"));
	EXPECT_EQ(find<StatusChip>("handlerChip-tel")->look().text, "Rovuzo");
	// Nothing to change: tel links already open in Rovuzo.
	EXPECT_FALSE(find<QPushButton>("handlerUse-tel")->isEnabled());
	EXPECT_EQ(find<StatusChip>("handlerChip-sip")->look().text, "Other app");
	EXPECT_EQ(text("handlerName-sip"), "Zoiper");
	EXPECT_EQ(text("handlerDetail-sip"), "zoiper.desktop - /usr/share/applications/zoiper.desktop");
	EXPECT_EQ(text("handlerName-callto"), "Unknown");
	EXPECT_EQ(text("handlerDetail-callto"), "No default app registered.");
	EXPECT_FALSE(find<QPushButton>("handlerSet-callto")->isEnabled());
	// Rovuzo is offered although the table lists just zoiper.desktop for sip.
	EXPECT_EQ(find<QComboBox>("handlerPicker-sip")->itemText(0), "Rovuzo");
	EXPECT_FALSE(find<QPushButton>("handlerSet-sip")->isEnabled()) << "the pick is the current handler";
}

// The steps build on one another over the same table: one scheme picked by hand, one refused, then
// all at once.
TEST_F(CallLinkSectionTest, SetUseRovuzoAndUseForAll)
{
	showSection();
	auto *picker = find<QComboBox>("handlerPicker-sip");
	picker->setCurrentIndex(0);
	// Qt sends activated for a user's choice but not for setCurrentIndex, so the test sends it
	// itself.
	Q_EMIT picker->activated(0);
	ASSERT_TRUE(find<QPushButton>("handlerSet-sip")->isEnabled());
	click("handlerSet-sip");
	EXPECT_EQ(registry->defaults["sip"], "rovuzo.desktop");
	EXPECT_EQ(text("handlersMessage"), "sip: links now open in Rovuzo.");
	EXPECT_EQ(find<StatusChip>("handlerChip-sip")->look().text, "Rovuzo");

	registry->refusals["sips"] = 3;
	click("handlerUse-sips");
	EXPECT_EQ(text("handlersMessage"), "Unable to set sips: links to Rovuzo.");

	// sips is among the schemes set next, so a refusal left in place would keep Use for all from
	// succeeding.
	registry->refusals.clear();
	click("handlersUseAll");
	EXPECT_TRUE(handlers->isDefaultCallLinkHandlerForAllSchemes());
	EXPECT_EQ(text("handlersMessage"), "Rovuzo is now the default handler for call links.");
	click("handlersRefresh");
	EXPECT_FALSE(find<QLabel>("handlersMessage")->isVisible());
}

TEST_F(CallLinkSectionTest, SwitchesAreSavedAtOnce)
{
	showSection();
	auto *ask = find<QCheckBox>("askDefaultHandler");
	auto *capture = find<QCheckBox>("linkSipCapture");
	EXPECT_TRUE(ask->isChecked());
	EXPECT_FALSE(capture->isChecked());
	ask->click();
	capture->click();
	// No event loop runs between the clicks and these checks, so a save put off to a timer would
	// fail them.
	EXPECT_FALSE(h.state->setting<&AppSettings::askToBecomeDefaultCallHandler>());
	EXPECT_TRUE(h.state->setting<&AppSettings::callLinksMayArmSipCapture>());
	const std::string saved = h.configuration->text.value_or("");
	EXPECT_NE(saved.find("ask_default_url_handler=0"), std::string::npos) << saved;
	EXPECT_NE(saved.find("link_sip_capture=1"), std::string::npos) << saved;
}

TEST_F(CallLinkSectionTest, ASlowDesktopLeavesTheWindowFreeAndTheRowsFollow)
{
	auto gated = std::make_shared<GatedRegistry>(registry);
	handlers = std::make_shared<CallLinkHandlers>(gated, [](std::string_view) {});
	section = std::make_unique<CallLinkSection>(h.state, handlers);
	section->resize(760, 900);
	section->show();
	// The Qt thread runs on while the desktop has not answered.
	bool ran = false;
	// A zero timer fires when the event loop turns, so it shows that the Qt thread is not the one
	// waiting at the gate. The 5 s allowed below stay well under the gate's own 20 s.
	QTimer::singleShot(0, section.get(), [&ran] { ran = true; });
	ASSERT_TRUE(test::spinUntil([&ran] { return ran; }, std::chrono::seconds(5)));
	EXPECT_TRUE(find<QLabel>("handlersChecking")->isVisible());
	EXPECT_EQ(text("handlersChecking"), "Checking…");
	EXPECT_EQ(find<QWidget>("handlerRow-sip"), nullptr);
	test::saveGrab(*section, QStringLiteral("call-link-section-checking"));

	gated->open();
	ASSERT_TRUE(test::spinUntil([this] { return answered(); }));
	EXPECT_EQ(text("handlerName-sip"), "Zoiper");
}

TEST_F(CallLinkSectionTest, ACardClosedBeforeTheAnswerDropsIt)
{
	auto gated = std::make_shared<GatedRegistry>(registry);
	handlers = std::make_shared<CallLinkHandlers>(gated, [](std::string_view) {});
	section = std::make_unique<CallLinkSection>(h.state, handlers);
	section->show();
	section.reset();
	// A weak pointer watches the handlers without keeping them alive. With the section and the
	// fixture's pointer gone, a reading still under way is what can hold them, and the gate opens
	// only after that.
	std::weak_ptr<CallLinkHandlers> inUse = handlers;
	handlers.reset();
	gated->open();
	// The queue finishes the reading on its own and lets the handlers go; its
	// answer, posted before, has no card to go to.
	ASSERT_TRUE(test::spinUntil([&inUse] { return inUse.expired(); }));
	// Runs whatever was posted to the Qt thread; an answer still aimed at the destroyed section
	// would be delivered here.
	QApplication::processEvents();
}

} // namespace
} // namespace rovuzo::ui
