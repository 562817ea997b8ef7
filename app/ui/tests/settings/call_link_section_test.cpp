// The "Link handlers" card over a handler table in memory: the rows show each
// scheme's handler, Set and Use Rovuzo change it, and the two switches save
// at once.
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

#include <gtest/gtest.h>

namespace rovuzo::ui {
namespace {

using testing_support::FakeRegistry;
using testing_support::StateHarness;

class CallLinkSectionTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		installIconTheme();
		h.start();
		registry->apps["rovuzo.desktop"] = {"Rovuzo", "/h/rovuzo.desktop"};
		registry->apps["zoiper.desktop"] = {"Zoiper", "/usr/share/applications/zoiper.desktop"};
		registry->lists["sip"] = {"zoiper.desktop"};
		registry->defaults["sip"] = "zoiper.desktop";
		registry->defaults["tel"] = "rovuzo.desktop";
		section = std::make_unique<CallLinkSection>(h.state, handlers);
		section->resize(760, 900);
		section->show();
		QApplication::processEvents();
	}
	template <typename W>
	W *find(const QString &name) const
	{
		return section->findChild<W *>(name);
	}
	QString text(const QString &label) const { return find<QLabel>(label)->text(); }

	StateHarness h;
	std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
	std::shared_ptr<CallLinkHandlers> handlers =
		std::make_shared<CallLinkHandlers>(registry, [](std::string_view) {});
	std::unique_ptr<CallLinkSection> section;
};

TEST_F(CallLinkSectionTest, RowsShowTheHandlersAndButtonsFollowThem)
{
	test::saveGrab(*section, QStringLiteral("call-link-section"));
	EXPECT_EQ(find<StatusChip>("handlerChip-tel")->look().text, "Rovuzo");
	EXPECT_FALSE(find<QPushButton>("handlerUse-tel")->isEnabled());
	EXPECT_EQ(find<StatusChip>("handlerChip-sip")->look().text, "Other app");
	EXPECT_EQ(text("handlerName-sip"), "Zoiper");
	EXPECT_EQ(text("handlerDetail-sip"), "zoiper.desktop - /usr/share/applications/zoiper.desktop");
	EXPECT_EQ(text("handlerName-callto"), "Unknown");
	EXPECT_EQ(text("handlerDetail-callto"), "No default app registered.");
	EXPECT_FALSE(find<QPushButton>("handlerSet-callto")->isEnabled());
	EXPECT_EQ(find<QComboBox>("handlerPicker-sip")->itemText(0), "Rovuzo");
	EXPECT_FALSE(find<QPushButton>("handlerSet-sip")->isEnabled()) << "the pick is the current handler";
}

TEST_F(CallLinkSectionTest, SetUseRovuzoAndUseForAll)
{
	auto *picker = find<QComboBox>("handlerPicker-sip");
	picker->setCurrentIndex(0);
	Q_EMIT picker->activated(0);
	ASSERT_TRUE(find<QPushButton>("handlerSet-sip")->isEnabled());
	QTest::mouseClick(find<QPushButton>("handlerSet-sip"), Qt::LeftButton);
	EXPECT_EQ(registry->defaults["sip"], "rovuzo.desktop");
	EXPECT_EQ(text("handlersMessage"), "sip: links now open in Rovuzo.");
	EXPECT_EQ(find<StatusChip>("handlerChip-sip")->look().text, "Rovuzo");

	registry->refusals["sips"] = 3;
	QTest::mouseClick(find<QPushButton>("handlerUse-sips"), Qt::LeftButton);
	EXPECT_EQ(text("handlersMessage"), "Unable to set sips: links to Rovuzo.");

	registry->refusals.clear();
	QTest::mouseClick(find<QPushButton>("handlersUseAll"), Qt::LeftButton);
	EXPECT_TRUE(handlers->isDefaultCallLinkHandlerForAllSchemes());
	EXPECT_EQ(text("handlersMessage"), "Rovuzo is now the default handler for call links.");
	QTest::mouseClick(find<QPushButton>("handlersRefresh"), Qt::LeftButton);
	EXPECT_FALSE(find<QLabel>("handlersMessage")->isVisible());
}

TEST_F(CallLinkSectionTest, SwitchesAreSavedAtOnce)
{
	auto *ask = find<QCheckBox>("askDefaultHandler");
	auto *capture = find<QCheckBox>("linkSipCapture");
	EXPECT_TRUE(ask->isChecked());
	EXPECT_FALSE(capture->isChecked());
	ask->click();
	capture->click();
	EXPECT_FALSE(h.state->setting<&AppSettings::askToBecomeDefaultCallHandler>());
	EXPECT_TRUE(h.state->setting<&AppSettings::callLinksMayArmSipCapture>());
	const std::string saved = h.configuration->text.value_or("");
	EXPECT_NE(saved.find("ask_default_url_handler=0"), std::string::npos) << saved;
	EXPECT_NE(saved.find("link_sip_capture=1"), std::string::npos) << saved;
}

} // namespace
} // namespace rovuzo::ui
