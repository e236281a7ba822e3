#!/usr/bin/env bash
# make_pdf_fixtures.sh DIR - the small PDFs the PDF tests run on, made with the command-line
# tools. Idempotent: does nothing when DIR/done exists.
set -euo pipefail
dir=$1
[ -f "$dir/done" ] && exit 0
mkdir -p "$dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Text and vector pages, stored uncompressed so a rewrite has something to gain.
{
  echo '%!PS'
  for page in 1 2 3; do
    echo '/Helvetica findfont 9 scalefont setfont'
    for line in $(seq 1 70); do
      echo "40 $((800 - line * 11)) moveto (Page $page line $line: the quick brown fox jumps over the lazy dog 0123456789) show"
    done
    echo '0.5 setlinewidth'
    for i in $(seq 1 40); do echo "$((20 + i * 13)) 20 moveto $((300 - i * 5)) 60 lineto stroke"; done
    echo 'showpage'
  done
} > "$work/text.ps"
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile="$work/text-gs.pdf" "$work/text.ps"
qpdf --stream-data=uncompress --object-streams=disable --compress-streams=n \
  "$work/text-gs.pdf" "$dir/text.pdf"

# Photo pages: noisy camera-like JPEGs wrapped without re-encoding.
for i in 1 2; do
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=1000x750:rate=1,noise=alls=25:allf=t" \
    -frames:v 1 -q:v 2 "$work/photo$i.jpg"
done
img2pdf --pagesize A4 -o "$dir/photos.pdf" "$work/photo1.jpg" "$work/photo2.jpg"
# A longer photo document, for a Ghostscript run that lasts a while.
qpdf --empty --pages "$dir/photos.pdf" "$dir/photos.pdf" "$dir/photos.pdf" "$dir/photos.pdf" -- \
  "$dir/photos8.pdf"

# A monochrome page at 300 dpi, like a scan of printed text.
ffmpeg -v error -y -f lavfi -i "testsrc=size=1240x1754:rate=1,noise=alls=50:allf=t" -frames:v 1 \
  -vf "format=gray,lutyuv=y='if(gt(val,128),255,0)'" -pix_fmt monob "$work/scan.png"
img2pdf --imgsize 300dpix300dpi -o "$dir/mono.pdf" "$work/scan.png"

# A document that the cleanup flags cannot shrink any further: one qpdf pass over a tiny page.
printf '%%!PS\n/Helvetica findfont 12 scalefont setfont 72 720 moveto (tight) show showpage\n' \
  > "$work/tight.ps"
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile="$work/tight-gs.pdf" "$work/tight.ps"
qpdf --warning-exit-0 --compress-streams=y --decode-level=generalized --recompress-flate \
  --compression-level=9 --object-streams=generate --remove-unreferenced-resources=auto \
  "$work/tight-gs.pdf" "$work/tight1.pdf"
qpdf --warning-exit-0 --compress-streams=y --decode-level=generalized --recompress-flate \
  --compression-level=9 --object-streams=generate --remove-unreferenced-resources=auto \
  "$work/tight1.pdf" "$dir/tight.pdf"

# Encrypted copies: user password "user-pw", owner password "owner-pw".
qpdf --allow-weak-crypto --encrypt user-pw owner-pw 128 --use-aes=n -- "$dir/text.pdf" "$dir/rc4.pdf"
qpdf --encrypt user-pw owner-pw 128 --use-aes=y -- "$dir/text.pdf" "$dir/aes128.pdf"
qpdf --encrypt user-pw owner-pw 256 -- "$dir/photos.pdf" "$dir/aes256.pdf"
qpdf --encrypt "" owner-pw 256 -- "$dir/text.pdf" "$dir/owner-only.pdf"

# Damaged inputs.
head -c 3000 /dev/urandom > "$dir/random.bin"
head -c "$(($(stat -c %s "$dir/text.pdf") / 3))" "$dir/text.pdf" > "$dir/truncated.pdf"
: > "$dir/empty.pdf"

touch "$dir/done"
