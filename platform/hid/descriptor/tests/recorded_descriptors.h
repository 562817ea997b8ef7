// Report descriptors of the headsets the tests replay, written out item by
// item. Shared by the parser's tests and the device layer's fakes.
#pragma once

#include <cstdint>
#include <vector>

namespace rovuzo::platform::recorded {

// A telephony headset: report 1 carries hook switch (absolute), phone mute and
// drop (relative) bits; output report 2 the LED page's mute, off-hook and
// ring; report 3 a consumer collection's volume keys.
inline const std::vector<std::uint8_t> telephonyHeadset = {
	0x05, 0x0B, // Usage Page (Telephony)
	0x09, 0x05, // Usage (Headset)
	0xA1, 0x01, // Collection (Application)
	0x85, 0x01, //   Report ID (1)
	0x15, 0x00, //   Logical Minimum (0)
	0x25, 0x01, //   Logical Maximum (1)
	0x75, 0x01, //   Report Size (1)
	0x95, 0x01, //   Report Count (1)
	0x09, 0x20, //   Usage (Hook Switch)
	0x81, 0x02, //   Input (Data, Variable, Absolute)
	0x09, 0x2F, //   Usage (Phone Mute)
	0x81, 0x06, //   Input (Data, Variable, Relative)
	0x09, 0x26, //   Usage (Drop)
	0x81, 0x06, //   Input (Data, Variable, Relative)
	0x95, 0x05, //   Report Count (5)
	0x81, 0x03, //   Input (Constant): padding
	0x85, 0x02, //   Report ID (2)
	0x05, 0x08, //   Usage Page (LED)
	0x95, 0x01, //   Report Count (1)
	0x09, 0x09, //   Usage (Mute)
	0x91, 0x02, //   Output (Data, Variable, Absolute)
	0x09, 0x17, //   Usage (Off-Hook)
	0x91, 0x02, //   Output
	0x09, 0x18, //   Usage (Ring)
	0x91, 0x02, //   Output
	0x95, 0x05, //   Report Count (5)
	0x91, 0x03, //   Output (Constant): padding
	0xC0,       // End Collection
	0x05, 0x0C, // Usage Page (Consumer)
	0x09, 0x01, // Usage (Consumer Control)
	0xA1, 0x01, // Collection (Application)
	0x85, 0x03, //   Report ID (3)
	0x95, 0x02, //   Report Count (2)
	0x09, 0xE9, //   Usage (Volume Increment)
	0x09, 0xEA, //   Usage (Volume Decrement)
	0x81, 0x02, //   Input (Data, Variable, Absolute)
	0x95, 0x06, //   Report Count (6)
	0x81, 0x03, //   Input (Constant): padding
	0xC0,       // End Collection
};

// One interface of the three-interface vendor headset: vendor report 1 of 106
// bytes in and out (logical maximum written as one byte 0xFF), and a
// telephony collection with a boolean hook switch and phone mute in report 2.
inline const std::vector<std::uint8_t> vendorHeadset = {
	0x06, 0xFF, 0xFF, // Usage Page (0xFFFF, vendor)
	0x09, 0x01,       // Usage (1)
	0xA1, 0x01,       // Collection (Application)
	0x85, 0x01,       //   Report ID (1)
	0x15, 0x00,       //   Logical Minimum (0)
	0x25, 0xFF,       //   Logical Maximum (255, written in one byte)
	0x75, 0x08,       //   Report Size (8)
	0x96, 0x6A, 0x00, //   Report Count (106)
	0x09, 0x01,       //   Usage (1)
	0x81, 0x02,       //   Input (Data, Variable, Absolute)
	0x09, 0x01,       //   Usage (1)
	0x91, 0x02,       //   Output (Data, Variable, Absolute)
	0xC0,             // End Collection
	0x05, 0x0B,       // Usage Page (Telephony)
	0x09, 0x05,       // Usage (Headset)
	0xA1, 0x01,       // Collection (Application)
	0x85, 0x02,       //   Report ID (2)
	0x15, 0x00,       //   Logical Minimum (0)
	0x25, 0x01,       //   Logical Maximum (1)
	0x75, 0x01,       //   Report Size (1)
	0x95, 0x01,       //   Report Count (1)
	0x09, 0x20,       //   Usage (Hook Switch)
	0x81, 0x02,       //   Input (Data, Variable, Absolute)
	0x09, 0x2F,       //   Usage (Phone Mute)
	0x81, 0x06,       //   Input (Data, Variable, Relative)
	0x95, 0x06,       //   Report Count (6)
	0x81, 0x03,       //   Input (Constant): padding
	0xC0,             // End Collection
};

// The report-callback headset: report 2 is a hook switch bit padded to two
// bytes, so a release arrives as 0x02 0x00 0x00.
inline const std::vector<std::uint8_t> callbackHeadset = {
	0x05, 0x0B, // Usage Page (Telephony)
	0x09, 0x05, // Usage (Headset)
	0xA1, 0x01, // Collection (Application)
	0x85, 0x02, //   Report ID (2)
	0x15, 0x00, //   Logical Minimum (0)
	0x25, 0x01, //   Logical Maximum (1)
	0x75, 0x01, //   Report Size (1)
	0x95, 0x01, //   Report Count (1)
	0x09, 0x20, //   Usage (Hook Switch)
	0x81, 0x02, //   Input (Data, Variable, Absolute)
	0x95, 0x0F, //   Report Count (15)
	0x81, 0x03, //   Input (Constant): padding
	0xC0,       // End Collection
};

// A phone without report ids: a hook switch bit, a signed relative wheel
// given as an extended usage (not byte-aligned, inside push/pop), and a
// two-field array of four phone keys.
inline const std::vector<std::uint8_t> unnumberedPhone = {
	0x05, 0x0B,                   // Usage Page (Telephony)
	0x09, 0x01,                   // Usage (Phone)
	0xA1, 0x01,                   // Collection (Application)
	0x15, 0x00,                   //   Logical Minimum (0)
	0x25, 0x01,                   //   Logical Maximum (1)
	0x75, 0x01,                   //   Report Size (1)
	0x95, 0x01,                   //   Report Count (1)
	0x09, 0x20,                   //   Usage (Hook Switch)
	0x81, 0x02,                   //   Input (Data, Variable, Absolute)
	0xA4,                         //   Push
	0x15, 0x81,                   //   Logical Minimum (-127)
	0x25, 0x7F,                   //   Logical Maximum (127)
	0x75, 0x08,                   //   Report Size (8)
	0x0B, 0x38, 0x00, 0x01, 0x00, //   Usage (Generic Desktop: Wheel)
	0x81, 0x06,                   //   Input (Data, Variable, Relative)
	0xB4,                         //   Pop
	0x95, 0x07,                   //   Report Count (7)
	0x81, 0x03,                   //   Input (Constant): padding
	0x15, 0x01,                   //   Logical Minimum (1)
	0x25, 0x04,                   //   Logical Maximum (4)
	0x75, 0x04,                   //   Report Size (4)
	0x95, 0x02,                   //   Report Count (2)
	0x19, 0xB0,                   //   Usage Minimum (Phone Key 0)
	0x29, 0xB3,                   //   Usage Maximum (Phone Key 3)
	0x81, 0x00,                   //   Input (Data, Array)
	0xC0,                         // End Collection
};

} // namespace rovuzo::platform::recorded
