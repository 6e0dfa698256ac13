// placeholder until the POSIX serial back-end lands
