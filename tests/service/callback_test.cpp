// The command service in this process, its engine callback called directly:
// with repeat on, only an end of stream is sent again.
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "engine/pbk.h"
#include "service_fixture.h"

namespace {

// Sends a command to this process's command thread and waits for it.
bool command(int code, int a0, const char *path = "") {
    PBK_CMD_MSG *m = svc::new_msg(code);
    if (!m) return false;
    m->cmd_args[0] = a0;
    strncpy(m->cmd_path, path, sizeof m->cmd_path - 1);
    const int flg = tkse_cre_flg(0, 0);
    m->flag_id = flg;
    m->flag_pattern = 1;
    bool done = tkse_snd_msg(tkse_getpid(), m, 0) >= 0 &&
                tkse_wai_flg(flg, 1, TKSE_WAI_OR, 10000, nullptr) == 0;
    tkse_del_flg(flg);
    Sfree(m);
    return done;
}

TEST(Callback, OnlyAnEndOfStreamIsSentAgain) {
    ts::TempRoot root;
    setenv("TKSE_PID", "5", 1);
    ASSERT_EQ(tkse_getpid(), 5);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, GST_Msg_Main, nullptr), 0);
    std::unique_ptr<ts::Child> listener = svc::listen_as_2(3, 3000);

    ASSERT_TRUE(command(pbk_c_SetRepeat, 1));
    ASSERT_TRUE(command(pbk_c_SetVideoFile, 0, "/error.m4a"));
    msg_cb(PBK_EVENT_ERROR);
    ASSERT_TRUE(command(pbk_c_SetVideoFile, 0, "/end.m4a"));
    msg_cb(PBK_EVENT_EOS);
    EXPECT_EQ(listener->wait(10000), 3) << listener->output();  // two of three messages
    EXPECT_EQ(listener->output(),
              "msg code=1 args=0,0,0,0,0,0 flag=0 path=/end.m4a\n"
              "msg code=2 args=0,0,0,0,0,0 flag=0 path=/end.m4a\n"
              "timeout: 2 message(s) received\n");

    GST_Msg_Stop();
    tkse_detach();  // ends the command thread's receive
    pthread_join(thread, nullptr);
}

}  // namespace
