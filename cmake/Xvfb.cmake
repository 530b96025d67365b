# lq_find_xvfb_run(): LQ_XVFB_RUN, xvfb-run through tools/x11/xvfb (its X
# server keeps the memory it frees, see lq-xvfb-run), and LQ_XVFB_COMMAND,
# the command that runs what follows it under a virtual display of its own.
#
# An X server resets itself when its last client leaves, and drops a client
# that connects during the reset ("cannot open the display"). The scripts
# start the application more than once on one display, and on a loaded
# machine the next start can land in that reset, so the server never resets.
set(LQ_XVFB_SERVER_ARGS "-screen 0 1920x1080x24 -noreset")

macro(lq_find_xvfb_run)
  find_program(LQ_SYSTEM_XVFB_RUN xvfb-run REQUIRED)
  find_program(LQ_SYSTEM_XVFB Xvfb REQUIRED)
  set(LQ_XVFB_RUN ${PROJECT_SOURCE_DIR}/tools/x11/xvfb/lq-xvfb-run)
  set(LQ_XVFB_COMMAND ${LQ_XVFB_RUN} -a -s "${LQ_XVFB_SERVER_ARGS}")
endmacro()
