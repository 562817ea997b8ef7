/*
 * Decides what a key press means around calls: an action, a dial tone or nothing, from the
 * modifiers and the text alone.
 */
#include <rovuzo/app/calls/key_rules.h>

namespace rovuzo {

std::optional<CallKey> callKeyFor(const KeyModifiers &mods, bool isEnter, std::u16string_view text)
{
	if (mods.alt || mods.meta || !mods.control)
		return std::nullopt;
	// Enter is tested before the text, so Control+Enter answers and Control+Shift+Enter answers
	// and merges, whatever text came with it.
	if (isEnter)
		return mods.shift ? CallKey::answerAndMerge : CallKey::answer;
	if (mods.shift && text.size() == 1 && (text[0] == u'd' || text[0] == u'D'))
		return CallKey::decline;
	return std::nullopt;
}

std::optional<char> dtmfKeyFor(const KeyModifiers &mods, std::u16string_view text, bool editingText)
{
	// Shift is let through, because many keyboard layouts need it for "*" and "#".
	if (mods.control || mods.alt || mods.meta || editingText || text.size() != 1)
		return std::nullopt;
	char16_t c = text[0];
	if ((c >= u'0' && c <= u'9') || c == u'*' || c == u'#')
		return static_cast<char>(c);
	return std::nullopt;
}

bool incomingPanelSwallows(const KeyModifiers &mods, bool capsLock, bool isReturnSpaceEscapeOrEnter)
{
	return isReturnSpaceEscapeOrEnter && !capsLock && !mods.control && !mods.alt && !mods.meta;
}

} // namespace rovuzo
