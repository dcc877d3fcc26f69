// Preloaded into the program by end-to-end tests: every change of the environment made while
// another thread of the process runs is written to the file named by ENV_GUARD_LOG, with the
// names of the other threads and a backtrace. glibc's getenv is not safe against a concurrent
// setenv or putenv, so each such line is a crash waiting for an unlucky start.
//
// Only the program itself is watched (its web engine's helper processes inherit the preload).
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static char log_path[4096];

__attribute__((constructor)) static void env_guard_start(void) {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return;
    exe[n] = '\0';
    const char* base = strrchr(exe, '/');
    if (strcmp(base ? base + 1 : exe, "molarix") != 0) return;
    const char* path = getenv("ENV_GUARD_LOG");
    if (path && strlen(path) < sizeof log_path) strcpy(log_path, path);
}

static ssize_t read_task_file(const char* task, const char* file, char* out, size_t size) {
    char path[300];
    snprintf(path, sizeof path, "/proc/self/task/%s/%s", task, file);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t n = read(fd, out, size - 1);
    close(fd);
    out[n > 0 ? n : 0] = '\0';
    return n;
}

// A thread that is ending (one joined a moment ago among them) runs no more of the program's code
// but stays listed for a while: its stat shows it as a zombie or with PF_EXITING in its flags.
static int task_alive(const char* task) {
    char stat[1024];
    if (read_task_file(task, "stat", stat, sizeof stat) <= 0) return 0;
    const char* end = strrchr(stat, ')');
    char state = 0;
    unsigned long flags = 0;
    if (!end || sscanf(end + 1, " %c %*d %*d %*d %*d %*d %lu", &state, &flags) != 2) return 0;
    return state != 'Z' && state != 'X' && !(flags & 0x4);
}

static void append_comm(char* out, size_t size, const char* task) {
    char name[32];
    if (read_task_file(task, "comm", name, sizeof name) <= 0) return;
    name[strcspn(name, "\n")] = '\0';
    const size_t used = strlen(out);
    snprintf(out + used, size - used, " [%s]", name);
}

static void check(const char* what, const char* name) {
    if (!log_path[0]) return;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return;
    char others[2048] = "";
    int count = 0;
    const long self = syscall(SYS_gettid);
    for (struct dirent* e; (e = readdir(tasks));) {
        if (e->d_name[0] == '.' || atol(e->d_name) == self || !task_alive(e->d_name)) continue;
        ++count;
        append_comm(others, sizeof others, e->d_name);
    }
    closedir(tasks);
    if (count == 0) return;
    const int fd = open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char line[4096];
    // The name only: a value set through putenv comes with it and may be anything.
    const int name_len = (int)(name ? strcspn(name, "=") : 0);
    const int len = snprintf(line, sizeof line, "%s(%.*s) with %d other threads:%s\n", what, name_len < 200 ? name_len : 200,
                             name ? name : "", count, others);
    if (len > 0) (void)!write(fd, line, (size_t)len < sizeof line ? (size_t)len : sizeof line - 1);
    void* frames[48];
    backtrace_symbols_fd(frames, backtrace(frames, 48), fd);
    (void)!write(fd, "\n", 1);
    close(fd);
}

// A setenv that leaves the value as it was changes nothing: glibc then keeps the variable in its
// place (at most pointing it at an equal string), and a concurrent getenv reads either.
int setenv(const char* name, const char* value, int overwrite) {
    static int (*real)(const char*, const char*, int);
    if (!real) real = (int (*)(const char*, const char*, int))dlsym(RTLD_NEXT, "setenv");
    const char* old = getenv(name);
    if (!old || (overwrite && strcmp(old, value) != 0)) check("setenv", name);
    return real(name, value, overwrite);
}

int unsetenv(const char* name) {
    static int (*real)(const char*);
    if (!real) real = (int (*)(const char*))dlsym(RTLD_NEXT, "unsetenv");
    if (getenv(name)) check("unsetenv", name);
    return real(name);
}

int putenv(char* text) {
    static int (*real)(char*);
    if (!real) real = (int (*)(char*))dlsym(RTLD_NEXT, "putenv");
    check("putenv", text);
    return real(text);
}

int clearenv(void) {
    static int (*real)(void);
    if (!real) real = (int (*)(void))dlsym(RTLD_NEXT, "clearenv");
    check("clearenv", "");
    return real();
}
