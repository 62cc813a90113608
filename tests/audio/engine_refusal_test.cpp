// The engine's answer when the sound card cannot be opened: the pipeline
// build fails and the play is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "engine/pbk.h"
#include "platform/snddrv.h"
#include "testsupport.h"
#include "vcard.h"

namespace {

void on_event(int) {}

struct Refusal {
    const char *name;
    const char *pcm;  // SNDDRV_PCM
    bool hold;        // another user holds the card
};

// Each parameter makes the card's open fail in its own way: "busy" by a holder that is already
// there, "unknown" by a name that no card has. The engine has to give the same answer to both.
class EngineRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(EngineRefusal, PlayIsRefused) {
    ts::TempRoot root;
    ts::TempDir dir;
    vc::Card card = vc::make_card(dir.path, {.exclusive = true});
    card.use();
    setenv("SNDDRV_PCM", GetParam().pcm, 1);
    snddrv_pcm_t other = 0;
    // The other user must come first. The card is exclusive, so whoever opens it second is
    // refused, and here that has to be the engine.
    if (GetParam().hold) {
        ASSERT_EQ(snddrv_pcm_open(&other, "vcard", SNDDRV_PCM_STREAM_PLAYBACK, 0), 0);
    }
    ASSERT_EQ(_PBK_Init(on_event), PBK_OK);
    ASSERT_EQ(PBK_SetVideoFile(ts::media("tone440_10s.m4a").c_str()), PBK_OK);
    ASSERT_EQ(PBK_SetDisplayArea(0, 0, 1280, 800, 0, 0), PBK_OK);
    EXPECT_EQ(PBK_Play(), PBK_ERR_STATUS);
    uint8_t status = 0;
    int incomplete = 0;
    // The refused play must not leave a half-started state behind, so the status is read back
    // before the engine is terminated.
    PBK_GetPlayerStatus(&status, &incomplete);
    EXPECT_EQ(status, PBK_STATUS_STOPPED);
    PBK_Terminate();
    // Stays 0 in the "unknown" case, where nothing was opened; an opened handle is at least 1.
    if (other) snddrv_pcm_close(other);
}

INSTANTIATE_TEST_SUITE_P(Cards, EngineRefusal,
                         ::testing::Values(Refusal{"busy", "vcard", true},
                                           Refusal{"unknown", "no_such_pcm", false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
