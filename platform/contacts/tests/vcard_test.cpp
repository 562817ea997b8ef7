#include <rovuzo/platform/vcard.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace rovuzo {

void PrintTo(const VCardContact &c, std::ostream *os)
{
	*os << "{uid=" << c.uid << " fn=" << c.fullName << " nick=" << c.nickname << " org=" << c.organization
	    << " tel=" << c.phoneNumbers.size() << " urls=" << c.urls.size() << "}";
}

namespace {

TEST(VCard, ReadsTheShownProperties)
{
	struct Case {
		const char *text;
		VCardContact want;
	} cases[] = {
		// 3.0 with CRLF, folded FN, escaped comma, group prefix, params.
		{"BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u-1\r\nFN:Alice\r\n  Smith\\, MD\r\n"
		 "item1.TEL;TYPE=CELL:+1 555 0100\r\nORG:Acme\\; Inc;Sales\r\nNICKNAME:Al,Ally\r\n"
		 "URL:https://example.com\r\nX-SIP:sip:alice@pbx\r\nEND:VCARD\r\n",
			{"u-1", "Alice Smith, MD", "Al", "Acme; Inc", {"+1 555 0100"},
				{"https://example.com", "sip:alice@pbx"}}},
		// 4.0: N instead of FN, tel: URI with parameters, IMPP with a quoted colon in a parameter.
		{"BEGIN:VCARD\nVERSION:4.0\nN:Jones;Bob;Q;Dr.;Jr.\nTEL;VALUE=uri:tel:+44-20-7946;ext=12\n"
		 "IMPP;X-LABEL=\"a:b\":sips:bob@example.org\nEND:VCARD\n",
			{"", "Dr. Bob Q Jones Jr.", "", "", {"+44-20-7946"}, {"sips:bob@example.org"}}},
		// Lower-case names, FN wins over N whatever the order, a tab fold.
		{"begin:vcard\nn:Doe;Jane;;;\nfn:Jane\n\tDoe\nend:vcard\n", {"", "JaneDoe", "", "", {}, {}}},
		// A newline escape in a text value.
		{"BEGIN:VCARD\nFN:Line\\none\nEND:VCARD\n", {"", "Line\none", "", "", {}, {}}},
		// 2.1 as phones export it: quoted-printable values, named or bare,
		// with a soft line break inside an escape; other values untouched.
		{"BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:M=C3=BCller;J=C3=BCrgen;;;"
		 "\r\n"
		 "FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:J=C3=BCrgen M=C3=\r\n=BCller\r\n"
		 "ORG;quoted-printable:Caf=C3=A9 =3D Bar\r\nTEL;CELL:+49=30\r\nEND:VCARD\r\n",
			{"", "J\u00fcrgen M\u00fcller", "", "Caf\u00e9 = Bar", {"+49=30"}, {}}},
		// Without FN the decoded N components make the name; an invalid
		// escape stays as written.
		{"BEGIN:VCARD\nVERSION:2.1\nN;ENCODING=QUOTED-PRINTABLE:=C3=96zt=C3=BCrk;Ay=ZZ=\nla\nEND:VCARD\n",
			{"", "Ay=ZZla \u00d6zt\u00fcrk", "", "", {}, {}}},
	};
	for (const auto &c : cases) {
		const auto cards = parseVCards(c.text);
		ASSERT_EQ(cards.size(), 1u) << c.text;
		EXPECT_EQ(cards[0], c.want) << c.text;
	}
}

TEST(VCard, FindsEveryCompleteCard)
{
	const std::string text = "junk before\nBEGIN:VCARD\nFN:One\nEND:VCARD\nFN:outside\n"
				 "BEGIN:VCARD\nFN:Two\nEND:VCARD\nBEGIN:VCARD\nFN:Unfinished\n";
	const auto cards = parseVCards(text);
	ASSERT_EQ(cards.size(), 2u);
	EXPECT_EQ(cards[0].fullName, "One");
	EXPECT_EQ(cards[1].fullName, "Two");
	EXPECT_TRUE(parseVCards("").empty());
	EXPECT_TRUE(parseVCards("no cards here").empty());
}

} // namespace
} // namespace rovuzo
