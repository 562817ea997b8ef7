// The application state with its call alerts over the real sound manager,
// whose outputs play on the sound server, and every other neighbour faked:
// engine events go in, sounds come out. The state runs on a real main queue
// (a serial queue's thread), so its timers run in real time.
#pragma once

#include "fake_app_services.h"

#include <rovuzo/app/audio/system_audio_hardware.h>
#include <rovuzo/app/sounds/call_alert_sounds.h>
#include <rovuzo/core/support/dispatch.h>
#include <rovuzo/platform/audio_hardware.h>
#include <rovuzo/sounds/dtmf_tone_player.h>
#include <rovuzo/sounds/sound_manager.h>
#include <rovuzo/sounds/system_sound_outputs.h>

#include <filesystem>
#include <memory>

namespace rovuzo::testing_support {

class AlertSoundRig {
public:
	static constexpr int kAcc = 7;

	// Sounds come from `userSounds` and `bundle` (the theme's folder); the
	// generated tones are written under `generated`. Without a resampler
	// only 48 kHz files play.
	AlertSoundRig(const std::filesystem::path &userSounds, const std::filesystem::path &bundle,
		const std::filesystem::path &generated, MonoResampler resampler = nullptr)
	{
		SoundManager::Dependencies deps;
		deps.resampler = std::move(resampler);
		deps.main = main;
		deps.log = [](std::string_view) {};
		deps.userSoundsDir = userSounds;
		deps.bundleDir = bundle;
		deps.generatedToneDir = generated;
		deps.deviceUID = [](std::uint32_t id) { return platform::AudioHardware::deviceUID(id); };
		auto weak = std::make_shared<std::weak_ptr<SoundManager>>();
		deps.makeOutput = makeSystemSoundOutputs(
			deps.log, deps.resampler, [weak](const OutputKey &key, const std::string &loop) {
				if (auto m = weak->lock())
					m->outputLoopFailed(key, loop);
			});
		deps.checkQueue = checkQueue;
		manager = SoundManager::create(deps);
		*weak = manager;
		// The user's files are checked before the first call, as at a
		// program's start long before it.
		checkQueue->sync([] {});
		DTMFTonePlayer::Dependencies keys;
		keys.sounds = manager;
		keys.makeOutput = makeSystemSoundOutputs(nullptr, deps.resampler, nullptr);
		auto alerts = CallAlertSounds::create(
			{main, manager, DTMFTonePlayer::create(keys), makeSystemAudioHardware(main)});

		h.configuration->text =
			"[accounts]\norder=a\nselected=a\n[account.a]\ndomain=a.example\nusername=ann\nname=Work\n";
		auto d = h.dependencies();
		d.main = main;
		d.callSounds = alerts;
		d.sounds = alerts;
		d.audioHardware = makeSystemAudioHardware(main);
		onMain([&] {
			h.state = AppState::create(d);
			alerts->attach(h.state, main);
			h.state->start();
			h.mapAccount(kAcc, "a");
		});
	}
	~AlertSoundRig()
	{
		onMain([&] { h.state.reset(); });
		manager.reset();
	}
	AlertSoundRig(const AlertSoundRig &) = delete;
	AlertSoundRig &operator=(const AlertSoundRig &) = delete;

	template <typename F>
	void onMain(F &&fn)
	{
		mainQueue->sync(std::forward<F>(fn));
	}
	// Delivers an engine event on the main thread, with what it posted there.
	void deliver(SipEvent event)
	{
		onMain([&] {
			h.engine->post(std::move(event));
			h.engine->deliverEvents();
		});
		onMain([] {});
	}
	void created(int callId) { deliver(sip_event::callCreated{callId, kAcc, "sip:bob@b.example", {"OP", "UUID"}}); }
	void incoming(int callId)
	{
		deliver(sip_event::incomingCall{callId, kAcc, "sip:carol@c.example", "Carol", "", "cid"});
	}
	void state(int callId, int engineState, int status = 200, std::string text = "")
	{
		deliver(sip_event::callState{callId, engineState, "", status, std::move(text)});
	}

	std::shared_ptr<DispatchQueue> mainQueue = std::make_shared<DispatchQueue>("main");
	std::shared_ptr<SerialMainQueue> main = std::make_shared<SerialMainQueue>(*mainQueue);
	std::shared_ptr<SerialQueue> checkQueue = std::make_shared<DispatchQueue>("rovuzo.sound.check");
	std::shared_ptr<SoundManager> manager;
	StateHarness h;
};

} // namespace rovuzo::testing_support
