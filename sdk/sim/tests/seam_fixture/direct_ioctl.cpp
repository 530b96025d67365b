// Not compiled: input for the seam check, which must reject it.
int query(int fd, void* arg) { return ::ioctl(fd, 0, arg); }
