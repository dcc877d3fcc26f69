#!/bin/sh
# Stands in for ffmpeg in the unit tests: prints what the station reads from ffmpeg and behaves
# as FAKE_FFMPEG_MODE says. The output file is the last argument.
for last; do :; done
echo "[http @ 0x1] Cannot open http://operator:s3cret@127.0.0.1:9/ for $FAKE_FFMPEG_SECRET" >&2
case "$FAKE_FFMPEG_MODE" in
  fail)
    echo "last words" >&2
    exit 1 ;;
  partial)
    # Began the file, then the disk gave out.
    printf 'half a pic' > "$last"
    echo "av_interleaved_write_frame(): No space left on device" >&2
    exit 1 ;;
  hang)
    # Opened its output, then waits for a picture that never comes.
    : > "$last"
    exec sleep 30 ;;
  slow)
    printf 'picture' > "$last"
    sleep 0.3
    exit 0 ;;
  deaf)
    # Never reads its input: only a kill ends it.
    printf 'frame=12\nfps=12\nout_time_us=1000000\n'
    exec sleep 30 ;;
  wrapper)
    # As a packaging script: the real work in a child of its own, on the same pipes.
    printf 'frame=12\nfps=12\nout_time_us=1000000\n'
    sleep 30
    exit 0 ;;
esac
printf 'picture' > "$last"
printf 'frame=25\nfps=25.0\nbitrate=1234.5kbits/s\nspeed= 1.01x\nout_time_us=4500000\nprogress=continue\n'
printf 'frame=25\nfps=N/A\nbitrate=N/A\nspeed=N/A\nout_time_us=N/A\nprogress=continue\n'
read answer || exit 0
[ "$answer" = q ] && exit 0
exit 3
