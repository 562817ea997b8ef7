/*
 * Chooses the HID elements that show mute on a headset and says whether a failed indicator write
 * should disable the device; the selection yields at most two targets, telephony before LED.
 */
#include <rovuzo/hid/indicator_targets.h>

#include <algorithm>

namespace rovuzo {

std::string_view rawValue(HIDElementDescriptor::Kind kind)
{
	switch (kind) {
	case HIDElementDescriptor::Kind::input:
		return "input";
	case HIDElementDescriptor::Kind::output:
		return "output";
	case HIDElementDescriptor::Kind::feature:
		// Leaving the switch here instead of returning lets the final return also cover a value
		// that matches no enumerator.
		break;
	}
	return "feature";
}

std::vector<HIDElementDescriptor> MuteIndicatorTargets::select(const std::vector<HIDElementDescriptor> &elements)
{
	using D = HIDElementDescriptor;
	std::vector<D> targets;
	// The first match wins and its kind is copied into the target, since a phone mute element may
	// be an output or a feature. An input with the same usage is passed over, as it cannot be
	// written.
	auto phoneMute = std::find_if(elements.begin(), elements.end(), [](const D &e) {
		return e.usagePage == D::telephonyPage && e.usage == D::phoneMuteUsage &&
		       (e.kind == D::Kind::output || e.kind == D::Kind::feature);
	});
	if (phoneMute != elements.end())
		targets.push_back({D::telephonyPage, D::phoneMuteUsage, phoneMute->kind});
	auto led = std::find_if(elements.begin(), elements.end(), [](const D &e) {
		return e.usagePage == D::ledPage && e.usage == D::ledMuteUsage && e.kind == D::Kind::output;
	});
	if (led != elements.end())
		targets.push_back({D::ledPage, D::ledMuteUsage, D::Kind::output});
	return targets;
}

bool HeadsetIndicatorWritePolicy::disablesDeviceAfterFatalWriteFailure(Indicator indicator)
{
	return indicator == Indicator::offHook;
}

} // namespace rovuzo
