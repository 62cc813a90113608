// Start-up object of the service: it runs as platform process id 2 unless
// TKSE_PID names another.
extern "C" const int tkse_default_pid = 2;
