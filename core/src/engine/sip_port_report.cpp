/*
 * Writes the state of a SIP port as key=value text in a transport state event, and parses that
 * text back. The prefix, the keys and the "-" for an empty address are shared by both directions
 * and must change together. The retry delay is a separate calculation.
 */
#include <rovuzo/core/engine/sip_port_report.h>

#include <charconv>
#include <string_view>

namespace rovuzo {

namespace {

std::string_view prefix(int state)
{
	return state == kSipPortFreeState ? "SIP port free" : "SIP port unavailable";
}

// The value of " key=" up to the next space, or absent.
std::optional<std::string_view> field(std::string_view info, std::string_view key)
{
	const std::string mark = " " + std::string(key) + "=";
	const auto at = info.find(mark);
	if (at == std::string_view::npos)
		return std::nullopt;
	std::string_view v = info.substr(at + mark.size());
	// For the last field find() gives npos, so the rest of the text is taken.
	return v.substr(0, v.find(' '));
}

} // namespace

sip_event::transportState sipPortReport(const SipPortUnavailable &p, int state)
{
	return {state, p.error,
		std::string(prefix(state)) + " transport=" + p.transport + " port=" + std::to_string(p.port) +
			" address=" + (p.address.empty() ? "-" : p.address) + " error=" + std::to_string(p.error)};
}

std::optional<SipPortUnavailable> sipPortIn(const sip_event::transportState &report, int state)
{
	if (report.state != state || (state != kSipPortUnavailableState && state != kSipPortFreeState) ||
		!report.info.starts_with(std::string(prefix(state)) + " "))
		return std::nullopt;
	const auto transport = field(report.info, "transport");
	const auto port = field(report.info, "port");
	if (!transport || transport->empty() || !port)
		return std::nullopt;
	unsigned n = 0;
	const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), n);
	// The whole field must be a number from 1 to 65535: "5060x" and "70000" are both refused, and
	// the narrowing below loses nothing.
	if (ec != std::errc() || end != port->data() + port->size() || n == 0 || n > 65535)
		return std::nullopt;
	SipPortUnavailable p;
	p.transport = std::string(*transport);
	p.port = static_cast<std::uint16_t>(n);
	if (auto address = field(report.info, "address"); address && *address != "-")
		p.address = std::string(*address);
	// Taken from the event's status, not from the error= text.
	p.error = report.status;
	return p;
}

std::chrono::milliseconds sipPortRetryDelay(std::uint32_t n, std::uint16_t r)
{
	if (n == 0)
		n = 1;
	// Seconds double from 60 at n = 1 to 960 at n = 5, then stay at 1800; the cap also bounds the
	// shift.
	const std::int64_t base = n <= 5 ? std::int64_t{30} << n : 1800;
	// The factor runs from 500 to 1000, giving half to all of the base in milliseconds: n = 1
	// waits 30000 with r = 0 and 60000 with r = 500.
	return std::chrono::milliseconds(base * (500 + r % 501));
}

} // namespace rovuzo
