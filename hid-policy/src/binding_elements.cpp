#include <rovuzo/hid/binding_elements.h>

#include <algorithm>
#include <cstdio>

namespace rovuzo {
namespace {

std::string upperHex(std::uint64_t v)
{
	char buf[24];
	std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(v));
	return buf;
}

// Upper-case hexadecimal of a signed value; a negative one keeps its sign.
std::string signedUpperHex(std::int64_t v)
{
	if (v < 0)
		return "-" + upperHex(0 - static_cast<std::uint64_t>(v));
	return upperHex(static_cast<std::uint64_t>(v));
}

} // namespace

RemoteHookReportProfile reportProfile(const HookSwitchBinding &binding)
{
	RemoteHookReportWatches watches;
	for (const auto &d : binding.byteDiffs)
		watches.insert({d.index, d.mask});
	return RemoteHookReportProfileClassifier::classify(binding.vendorId, binding.productId, binding.usagePage,
		binding.usage, binding.reportId, binding.effectiveTrigger() == HookSwitchBinding::Trigger::reportDiff,
		watches);
}

std::string HIDDeviceInfo::logLabel() const
{
	std::string out = std::to_string(vendorId) + ":" + std::to_string(productId) + " " + product;
	if (transport && !transport->empty())
		out += " [" + *transport + "]";
	return out;
}

std::string HIDElementKey::label() const
{
	return "dev=0x" + upperHex(deviceInstanceId) + " vid=" + std::to_string(vendorId) +
	       " pid=" + std::to_string(productId) + " page=0x" + signedUpperHex(usagePage) + " usage=0x" +
	       signedUpperHex(usage) + " rid=" + std::to_string(reportId) + " cookie=" + std::to_string(cookie);
}

void resolveBindingElements(const HookSwitchBinding &binding,
	const std::vector<std::shared_ptr<const HIDDevice>> *devices, HookSwitchReportBaselines &baselines,
	const std::function<void(const std::string &)> &log)
{
	if (!devices)
		return;
	for (const auto &device : *devices) {
		if (!device)
			continue;
		const auto info = device->deviceInfo();
		if (!info || info->vendorId != binding.vendorId || info->productId != binding.productId)
			continue;
		const auto elements = device->elements(binding.usagePage, binding.usage);
		if (!elements)
			continue;
		const std::string label = info->logLabel();
		log("Remote USB HID hook switch binding elements device=" + label +
			" count=" + std::to_string(elements->size()));
		const std::size_t detailed = std::min<std::size_t>(elements->size(), 6);
		for (std::size_t i = 0; i < detailed; ++i) {
			const auto &e = (*elements)[i];
			log("Remote USB HID hook switch binding element type=" + std::to_string(e.type) +
				" rid=" + std::to_string(e.reportId) + " size=" + std::to_string(e.reportSize) +
				" count=" + std::to_string(e.reportCount) + " logical=" + std::to_string(e.logicalMin) +
				".." + std::to_string(e.logicalMax) + " cookie=" + std::to_string(e.cookie));
		}
		for (const auto &e : *elements) {
			const auto bytes = device->currentValue(e);
			if (!bytes || bytes->empty())
				continue;
			const HIDElementKey key{info->instanceId, info->vendorId, info->productId, e.usagePage, e.usage,
				e.reportId, e.cookie};
			baselines.hookSwitchReportBaselineByElement[key] = *bytes;
			baselines.hookSwitchReportLastBytesByElement[key] = *bytes;
			log("Remote USB HID hook switch report baseline primed device=" + label + " " + key.label() +
				" bytes=" + std::to_string(bytes->size()));
		}
	}
}

} // namespace rovuzo
