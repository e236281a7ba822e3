#!/usr/bin/env bash
# make_pdf_fixtures.sh DIR - the small PDFs the PDF tests run on, made with the command-line
# tools. Idempotent: does nothing when DIR holds the marker of this very script.
set -euo pipefail
dir=$1
marker="$dir/done.$(md5sum < "$0" | cut -c1-12)"
[ -f "$marker" ] && exit 0
mkdir -p "$dir"
rm -f "$dir"/done*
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

# Twenty pages of 20000 short strokes each: a document that Ghostscript takes a while over.
cat > "$work/strokes.ps" <<'EOT'
%!PS
1 1 20 { pop
  0.1 setlinewidth
  0 1 20000 { dup 7 mul 600 mod exch 13 mul 800 mod moveto 5 5 rlineto stroke } for
  showpage
} for
EOT
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile="$dir/strokes.pdf" "$work/strokes.ps"
# The same pages eighty times: seconds of Ghostscript, for its watchdog and a cancel during it.
sed 's/^1 1 20 /1 1 80 /' "$work/strokes.ps" > "$work/heavy.ps"
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile="$dir/heavy.pdf" "$work/heavy.ps"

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

# Fillable forms, written by hand: qpdf rebuilds the cross-reference table. form-all.pdf has
# one field of every type (text, check box, radio group of two, combo box, list box, push
# button, signature), all filled in; form-filled.pdf three filled text fields and a check box.
form_page() {  # FIELDS ANNOTS WIDGETS...
  local fields=$1 annots=$2
  shift 2
  cat <<EOT
%PDF-1.7
1 0 obj << /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [$fields] /DA (/Helv 10 Tf 0 g)
  /DR << /Font << /Helv 13 0 R >> >> >> >> endobj
2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj
3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 14 0 R
  /Resources << /Font << /Helv 13 0 R >> >> /Annots [$annots] >> endobj
EOT
  printf '%s\n' "$@"
  cat <<'EOT'
13 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >> endobj
14 0 obj << >> stream
BT /Helv 12 Tf 40 705 Td (Name:) Tj 0 -40 Td (Agree:) Tj 0 -40 Td (Colour:) Tj 0 -40 Td (Size:) Tj ET
endstream endobj
15 0 obj << /Type /XObject /Subtype /Form /BBox [0 0 15 15] >> stream
0 0 1 rg 3 3 9 9 re f
endstream endobj
16 0 obj << /Type /XObject /Subtype /Form /BBox [0 0 15 15] >> stream
0 G 0.5 0.5 14 14 re S
endstream endobj
trailer << /Size 17 /Root 1 0 R >>
%%EOF
EOT
}
widget='/Type /Annot /Subtype /Widget /P 3 0 R /F 4'
form_page "4 0 R 5 0 R 6 0 R 9 0 R 10 0 R 11 0 R 12 0 R" \
  "4 0 R 5 0 R 7 0 R 8 0 R 9 0 R 10 0 R 11 0 R 12 0 R" \
  "4 0 obj << $widget /FT /Tx /T (name) /V (Ada Lovelace) /DA (/Helv 10 Tf 0 g) /Rect [150 700 400 720] >> endobj" \
  "5 0 obj << $widget /FT /Btn /T (agree) /V /Yes /AS /Yes /Rect [150 660 165 675] /MK << /CA (4) >> >> endobj" \
  "6 0 obj << /FT /Btn /Ff 49152 /T (colour) /V /Red /Kids [7 0 R 8 0 R] >> endobj" \
  "7 0 obj << $widget /Parent 6 0 R /AS /Red /Rect [150 620 165 635] /AP << /N << /Red 15 0 R /Off 16 0 R >> >> >> endobj" \
  "8 0 obj << $widget /Parent 6 0 R /AS /Off /Rect [200 620 215 635] /AP << /N << /Blue 15 0 R /Off 16 0 R >> >> >> endobj" \
  "9 0 obj << $widget /FT /Ch /Ff 131072 /T (size) /Opt [(S) (M) (L)] /V (M) /DA (/Helv 10 Tf 0 g) /Rect [150 580 250 600] >> endobj" \
  "10 0 obj << $widget /FT /Ch /T (fruit) /Opt [(apple) (pear) (plum)] /V (pear) /DA (/Helv 10 Tf 0 g) /Rect [150 500 250 560] >> endobj" \
  "11 0 obj << $widget /FT /Btn /Ff 65536 /T (send) /Rect [150 460 230 480] /MK << /CA (Send) >> >> endobj" \
  "12 0 obj << $widget /FT /Sig /T (signature) /Rect [150 400 350 440] >> endobj" \
  > "$work/form-all.txt"
form_page "4 0 R 5 0 R 6 0 R 7 0 R" "4 0 R 5 0 R 6 0 R 7 0 R" \
  "4 0 obj << $widget /FT /Tx /T (name) /V (Ada Lovelace) /DA (/Helv 10 Tf 0 g) /Rect [150 700 400 720] >> endobj" \
  "5 0 obj << $widget /FT /Tx /T (city) /V (London) /DA (/Helv 10 Tf 0 g) /Rect [150 660 400 680] >> endobj" \
  "6 0 obj << $widget /FT /Tx /T (year) /V (1843) /DA (/Helv 10 Tf 0 g) /Rect [150 620 400 640] >> endobj" \
  "7 0 obj << $widget /FT /Btn /T (agree) /V /Yes /AS /Yes /Rect [150 580 165 595] /AP << /N << /Yes 15 0 R /Off 16 0 R >> >> >> endobj" \
  "8 0 obj null endobj" "9 0 obj null endobj" "10 0 obj null endobj" "11 0 obj null endobj" \
  "12 0 obj null endobj" \
  > "$work/form-filled.txt"
for f in form-all form-filled; do qpdf --warning-exit-0 "$work/$f.txt" "$dir/$f.pdf" 2>/dev/null; done

# Attached files (the EmbeddedFiles name tree), with and without a form.
printf 'first attachment\n' > "$work/a.txt"
printf 'second attachment\n' > "$work/π.txt"
qpdf "$dir/text.pdf" --add-attachment "$work/a.txt" -- --add-attachment "$work/π.txt" -- \
  "$dir/attachments.pdf"
qpdf "$dir/form-all.pdf" --add-attachment "$work/a.txt" -- --add-attachment "$work/π.txt" -- \
  "$dir/form-attachments.pdf"

# Damaged inputs.
head -c 3000 /dev/urandom > "$dir/random.bin"
head -c "$(($(stat -c %s "$dir/text.pdf") / 3))" "$dir/text.pdf" > "$dir/truncated.pdf"
: > "$dir/empty.pdf"

touch "$marker"
