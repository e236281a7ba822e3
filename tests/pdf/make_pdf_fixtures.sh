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

# Written by hand: objects in order, then qpdf rebuilds the cross-reference table (streams
# stay uncompressed, so that a rewrite has something to gain).
hand_pdf() {  # OUT OBJECT-FILES...
  local out=$1 n=1 f
  shift
  {
    printf '%%PDF-1.7\n'
    for f in "$@"; do
      printf '%d 0 obj\n' "$n"
      cat "$f"
      printf '\nendobj\n'
      n=$((n + 1))
    done
    printf 'trailer << /Size %d /Root 1 0 R >>\n%%%%EOF\n' "$n"
  } > "$work/hand.txt"
  qpdf --warning-exit-0 --compress-streams=n --object-streams=disable "$work/hand.txt" "$out" \
    2>/dev/null
}
obj() {  # FILE TEXT: one object
  printf '%s' "$2" > "$1"
}
stream_obj() {  # FILE DICT-ENTRIES DATA-FILE
  {
    printf '<< %s /Length %d >>\nstream\n' "$2" "$(stat -c %s "$3")"
    cat "$3"
    printf '\nendstream'
  } > "$1"
}
hex_to_file() {  # HEX FILE
  printf "$(printf '%s' "$1" | sed 's/../\\x&/g')" > "$2"
}
page_objs() {  # the catalog and a one-page tree whose page is object 3
  obj "$work/o1" '<< /Type /Catalog /Pages 2 0 R >>'
  obj "$work/o2" '<< /Type /Pages /Kids [3 0 R] /Count 1 >>'
}

# Content-stream comments that a rewrite drops, so that Ghostscript's result is the smaller.
padding() {
  for i in $(seq 1 300); do echo "% padding line $i that no rewrite keeps"; done
}

# Text whose page is cropped to its first lines: pdfwrite drops what lies outside the crop
# box, as it does with the pages of papers whose crop box frames one word.
{
  padding
  for i in $(seq 1 45); do
    echo "BT /F1 11 Tf 50 $((780 - i * 16)) Td (Line $i of a paper that readers search.) Tj ET"
  done
} > "$work/cropped-content"
page_objs
obj "$work/o3" '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /CropBox [40 700 400 780]
  /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>'
stream_obj "$work/o4" "" "$work/cropped-content"
obj "$work/o5" '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>'
hand_pdf "$dir/cropped.pdf" "$work"/o[1-5]

# A page image in JBIG2 with an intermediate generic region, a segment type Ghostscript's
# decoder does not handle: pdfwrite leaves the image out.
hex_to_file "000000003000010000001300000040000000400000000000000000000000000000012400010000005a\
00000040000000400000000000000000000003fffdff02fefefe$(printf '0%.0s' $(seq 1 128))\
0000000231000100000000" \
  "$work/region.jb2"
{
  padding
  echo 'q 400 0 0 400 100 300 cm /Im1 Do Q'
  echo 'BT /F1 14 Tf 100 250 Td (A scanned page, drawn above) Tj ET'
} > "$work/jbig2-content"
page_objs
obj "$work/o3" '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R
  /Resources << /XObject << /Im1 5 0 R >> /Font << /F1 6 0 R >> >> >>'
stream_obj "$work/o4" "" "$work/jbig2-content"
stream_obj "$work/o5" "/Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace /DeviceGray
  /BitsPerComponent 1 /Filter /JBIG2Decode" "$work/region.jb2"
obj "$work/o6" '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>'
hand_pdf "$dir/jbig2.pdf" "$work"/o[1-6]

# A symbolic TrueType font whose codes 1.. name their glyphs through Differences: pdfwrite
# rewrites it without an encoding, and its text can no longer be extracted.
alphabet=" Tabcdefghijklmnopqrstuvwxyz0123456789"
names="/space /T"
for c in a b c d e f g h i j k l m n o p q r s t u v w x y z; do names="$names /$c"; done
names="$names /zero /one /two /three /four /five /six /seven /eight /nine"
for i in $(seq 10 49); do
  line="$i The quick brown fox jumps over the lazy dog"
  hex=""
  for ((k = 0; k < ${#line}; k++)); do
    prefix=${alphabet%%"${line:k:1}"*}
    hex="$hex$(printf '%02x' $((${#prefix} + 1)))"
  done
  echo "BT /F1 12 Tf 50 $((800 - (i - 9) * 18)) Td <$hex> Tj ET"
done > "$work/symbolic-content"
page_objs
obj "$work/o3" '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R
  /Resources << /Font << /F1 5 0 R >> >> >>'
stream_obj "$work/o4" "" "$work/symbolic-content"
obj "$work/o5" "<< /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+DejaVuSans /FirstChar 1
  /LastChar ${#alphabet} /Widths [$(printf '600 %.0s' $(seq 1 ${#alphabet}))]
  /Encoding << /Type /Encoding /BaseEncoding /WinAnsiEncoding /Differences [1 $names] >>
  /FontDescriptor 6 0 R >>"
obj "$work/o6" '<< /Type /FontDescriptor /FontName /ABCDEF+DejaVuSans /Flags 4
  /FontBBox [-1021 -463 1793 1232] /ItalicAngle 0 /Ascent 928 /Descent -236 /CapHeight 700
  /StemV 80 /FontFile2 7 0 R >>'
ttf=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
stream_obj "$work/o7" "/Length1 $(stat -c %s "$ttf")" "$ttf"
hand_pdf "$dir/symbolic-tt.pdf" "$work"/o[1-7]

# A page whose resources are its content stream: qpdf reads it but refuses to rewrite it
# ("stream objects cannot be cloned"), and Ghostscript's rewrite is larger.
printf '0.5 w 0 0 1 RG 1 1 m 9 9 l S' > "$work/shared-content"
page_objs
obj "$work/o3" '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Resources 4 0 R
  /Contents 4 0 R >>'
stream_obj "$work/o4" "" "$work/shared-content"
hand_pdf "$dir/resources-stream.pdf" "$work"/o[1-4]

# One page that draws through every path the result check follows, with known counts: text
# in a simple font, in a Type 3 font whose glyphs are image masks, and in two Type 0 fonts
# (an embedded CMap of one- and two-byte codes, and Identity-H); an image XObject, an inline
# image, a Form XObject drawn twice at different scales, and one that draws itself.
cat > "$work/draws-content" <<'EOT'
BT /F1 10 Tf 20 700 Td (abc) Tj [(de) -20 (f)] TJ ET
q 100 0 0 50 20 600 cm /Im1 Do Q
q 10 0 0 10 20 550 cm BI /W 2 /H 2 /BPC 8 /CS /G ID abcd EI Q
q 2 0 0 2 200 400 cm /Fm1 Do Q
/Fm1 Do
BT /F3 20 Tf 20 300 Td (aa) Tj ET
/Fm2 Do
BT /F0 12 Tf 20 200 Td <41800142> Tj /F4 12 Tf <00410042> Tj ET
EOT
printf '/Im1 Do BT /F1 8 Tf (xy) Tj ET' > "$work/fm1"
printf '/Fm2 Do BT /F1 8 Tf (z) Tj ET' > "$work/fm2"
printf '100 0 d0 q 50 0 0 50 0 0 cm BI /W 1 /H 1 /IM true ID x EI Q' > "$work/glyph-a"
printf '/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /Mixed def
2 begincodespacerange <00> <7f> <8000> <ffff> endcodespacerange
1 begincidrange <00> <7f> 0 endcidrange endcmap CMapName currentdict /CMap defineresource pop
end end' > "$work/mixed-cmap"
head -c 3 /dev/zero > "$work/im1-data"
page_objs
obj "$work/o3" '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R
  /Resources << /Font << /F1 5 0 R /F3 9 0 R /F0 11 0 R /F4 14 0 R >>
  /XObject << /Im1 6 0 R /Fm1 7 0 R /Fm2 8 0 R >> >> >>'
stream_obj "$work/o4" "" "$work/draws-content"
obj "$work/o5" '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>'
stream_obj "$work/o6" "/Type /XObject /Subtype /Image /Width 3 /Height 1 /ColorSpace /DeviceGray
  /BitsPerComponent 8" "$work/im1-data"
stream_obj "$work/o7" "/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Matrix [3 0 0 1 0 0]
  /Resources << /XObject << /Im1 6 0 R >> /Font << /F1 5 0 R >> >>" "$work/fm1"
stream_obj "$work/o8" "/Type /XObject /Subtype /Form /BBox [0 0 10 10]
  /Resources << /XObject << /Fm2 8 0 R >> /Font << /F1 5 0 R >> >>" "$work/fm2"
obj "$work/o9" '<< /Type /Font /Subtype /Type3 /FontBBox [0 0 100 100]
  /FontMatrix [0.01 0 0 0.01 0 0] /CharProcs << /a 10 0 R >>
  /Encoding << /Type /Encoding /Differences [97 /a] >> /FirstChar 97 /LastChar 97 /Widths [100] >>'
stream_obj "$work/o10" "" "$work/glyph-a"
obj "$work/o11" '<< /Type /Font /Subtype /Type0 /BaseFont /Mixed /Encoding 12 0 R
  /DescendantFonts [13 0 R] >>'
stream_obj "$work/o12" "/Type /CMap /CMapName /Mixed
  /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >>" "$work/mixed-cmap"
obj "$work/o13" '<< /Type /Font /Subtype /CIDFontType0 /BaseFont /Mixed
  /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /DW 500 >>'
obj "$work/o14" '<< /Type /Font /Subtype /Type0 /BaseFont /Mixed /Encoding /Identity-H
  /DescendantFonts [13 0 R] >>'
hand_pdf "$dir/draws.pdf" "$work"/o[1-9] "$work"/o1[0-4]

# Text in fonts whose codes a reader maps to text in different ways; each page also draws a
# line that no font changes. code_hex ALPHABET TEXT: TEXT as hex codes 1.. of ALPHABET.
code_hex() {
  local alphabet=$1 text=$2 k prefix hex=""
  for ((k = 0; k < ${#text}; k++)); do
    prefix=${alphabet%%"${text:k:1}"*}
    hex="$hex$(printf '%02x' $((${#prefix} + 1)))"
  done
  printf '%s' "$hex"
}
lines_content() {  # FONT HEX-PER-LINE...
  local font=$1 y=760 hex
  shift
  padding
  for hex in "$@"; do
    echo "BT /$font 12 Tf 50 $y Td <$hex> Tj ET"
    y=$((y - 18))
  done
}
widths() { printf '600 %.0s' $(seq 1 "$1"); }

# A Type 1 font whose own program's encoding names its glyphs (codes 1.. of the alphabet):
# the font dictionary has no encoding, and Ghostscript rewrites the program as CFF.
t1=/usr/share/fonts/type1/urw-base35/NimbusSans-Regular.t1
len1=$(($(grep -a -b -o 'currentfile eexec' "$t1" | head -1 | cut -d: -f1) + 19))
zeros=$(grep -a -b -o '0000000000000000' "$t1" | head -1 | cut -d: -f1)
head -c "$len1" "$t1" > "$work/t1-head"
at=$(grep -a -n '^/Encoding StandardEncoding def' "$work/t1-head" | cut -d: -f1)
{
  head -n "$((at - 1))" "$work/t1-head"
  echo '/Encoding 256 array 0 1 255 {1 index exch /.notdef put} for'
  k=1
  for n in $names; do
    echo "dup $k $n put"
    k=$((k + 1))
  done
  echo 'readonly def'
  tail -n "+$((at + 1))" "$work/t1-head"
} > "$work/t1-clear"
tail -c +"$((len1 + 1))" "$t1" > "$work/t1-rest"
cat "$work/t1-clear" "$work/t1-rest" > "$work/t1-font"
hexes=()
for i in $(seq 10 40); do hexes+=("$(code_hex "$alphabet" "$i the quick brown fox jumps over the lazy dog")"); done
lines_content F1 "${hexes[@]}" > "$work/t1-content"
page_objs
obj "$work/o3" '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R
  /Resources << /Font << /F1 5 0 R >> >> >>'
stream_obj "$work/o4" "" "$work/t1-content"
obj "$work/o5" "<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+NimbusSans-Regular /FirstChar 1
  /LastChar ${#alphabet} /Widths [$(widths ${#alphabet})] /FontDescriptor 6 0 R >>"
obj "$work/o6" '<< /Type /FontDescriptor /FontName /ABCDEF+NimbusSans-Regular /Flags 4
  /FontBBox [-210 -300 1000 1000] /ItalicAngle 0 /Ascent 720 /Descent -210 /CapHeight 720
  /StemV 80 /FontFile 7 0 R >>'
stream_obj "$work/o7" "/Length1 $(stat -c %s "$work/t1-clear") /Length2 $((zeros - len1))
  /Length3 $(($(stat -c %s "$work/t1-font") - $(stat -c %s "$work/t1-clear") - zeros + len1))" \
  "$work/t1-font"
hand_pdf "$dir/type1-builtin.pdf" "$work"/o[1-7]

# Ghostscript's CFF rewrite of that font with the font dictionary's encoding taken out: the
# codes are named by the CFF program's own encoding.
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile="$work/t1-gs.pdf" "$dir/type1-builtin.pdf"
qpdf --qdf --object-streams=disable "$work/t1-gs.pdf" "$work/t1-gs.qdf"
sed '/^  \/Encoding [0-9]* 0 R$/d' "$work/t1-gs.qdf" > "$work/t1-gs-bare.qdf"
qpdf --warning-exit-0 "$work/t1-gs-bare.qdf" "$dir/cff-builtin.pdf" 2>/dev/null

# A TrueType font with the WinAnsi encoding, accented letters included.
for i in $(seq 10 40); do
  echo "BT /F1 12 Tf 50 $((800 - (i - 9) * 18)) Td ($i Voil\351 un caf\351 na\357f \340 la cr\350me br\373l\351e) Tj ET"
done > "$work/winansi-content"
page_objs
obj "$work/o3" '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R
  /Resources << /Font << /F1 5 0 R >> >> >>'
stream_obj "$work/o4" "" "$work/winansi-content"
obj "$work/o5" "<< /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+DejaVuSans /FirstChar 32
  /LastChar 255 /Widths [$(widths 224)] /Encoding /WinAnsiEncoding /FontDescriptor 6 0 R >>"
obj "$work/o6" '<< /Type /FontDescriptor /FontName /ABCDEF+DejaVuSans /Flags 32
  /FontBBox [-1021 -463 1793 1232] /ItalicAngle 0 /Ascent 928 /Descent -236 /CapHeight 700
  /StemV 80 /FontFile2 7 0 R >>'
stream_obj "$work/o7" "/Length1 $(stat -c %s "$ttf")" "$ttf"
hand_pdf "$dir/truetype-winansi.pdf" "$work"/o[1-7]

# A composite font (Identity-H, glyph i for code i) whose ToUnicode map gives some codes
# several characters: the ligatures "fi" and "ffi" of a simple font's codes, or Arabic letters
# with their vowel marks. cid_font_pdf OUT TOUNICODE-ENTRIES CONTENT-LINES [bare]: bare leaves
# the font program out (a small document for the fuzz target's seeds).
cid_font_pdf() {
  page_objs
  obj "$work/o3" '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R
    /Resources << /Font << /F1 5 0 R >> >> >>'
  printf '%s\n' "$3" > "$work/cid-content"
  padding >> "$work/cid-content"
  stream_obj "$work/o4" "" "$work/cid-content"
  obj "$work/o5" '<< /Type /Font /Subtype /Type0 /BaseFont /ABCDEF+DejaVuSans /Encoding /Identity-H
    /DescendantFonts [6 0 R] /ToUnicode 9 0 R >>'
  obj "$work/o6" '<< /Type /Font /Subtype /CIDFontType2 /BaseFont /ABCDEF+DejaVuSans
    /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /DW 600
    /CIDToGIDMap /Identity /FontDescriptor 7 0 R >>'
  obj "$work/o7" '<< /Type /FontDescriptor /FontName /ABCDEF+DejaVuSans /Flags 4
    /FontBBox [-1021 -463 1793 1232] /ItalicAngle 0 /Ascent 928 /Descent -236 /CapHeight 700
    /StemV 80 /FontFile2 8 0 R >>'
  if [ "${4:-}" = bare ]; then
    obj "$work/o8" null
  else
    stream_obj "$work/o8" "/Length1 $(stat -c %s "$ttf")" "$ttf"
  fi
  printf '/CIDInit /ProcSet findresource begin 12 dict begin begincmap
/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def /CMapName /U def
1 begincodespacerange <0000> <ffff> endcodespacerange
%s
endcmap CMapName currentdict /CMap defineresource pop end end\n' "$2" > "$work/cid-tounicode"
  stream_obj "$work/o9" "" "$work/cid-tounicode"
  hand_pdf "$1" "$work"/o[1-9]
}
# Latin: codes 0x44.. are the letters a.. (glyph i of DejaVuSans is code i), 0x03 a space;
# 0xC1 the "fi" ligature, 0xC2 "ffi".
latin_line=""
for w in office file official fish; do
  for ((k = 0; k < ${#w}; k++)); do
    latin_line="$latin_line$(printf '%04x' $(($(printf '%d' "'${w:k:1}") - 97 + 0x44)))"
  done
  latin_line="${latin_line}0003"
done
latin_line=$(printf '%s' "$latin_line" | sed 's/004900490004004c/00c2/g; s/0049004c/00c1/g')
cid_font_pdf "$dir/tounicode-ligatures.pdf" \
  "2 beginbfrange <0003> <0003> <0020> <0044> <005d> <0061> endbfrange
2 beginbfchar <00c1> <00660069> <00c2> <006600660069> endbfchar" \
  "$(for i in $(seq 1 30); do echo "BT /F1 12 Tf 50 $((780 - i * 20)) Td <$latin_line> Tj ET"; done)"
# Arabic as a shaping engine writes it: the word حَبيبي drawn as five glyphs, the last of
# which carries the whole word (and a space) in its ToUnicode entry, the others nothing; then
# "habibi" one letter a glyph.
cid_font_pdf "$dir/tounicode-arabic.pdf" \
  "9 beginbfchar <0a01> <> <0a02> <> <0a03> <> <0a04> <062d064e0628064a0628064a0020>
<004b> <0068> <0044> <0061> <0045> <0062> <004c> <0069> <0003> <0020> endbfchar" \
  "$(for i in $(seq 1 30); do
       echo "BT /F1 12 Tf 50 $((780 - i * 20)) Td <0a010a020a030a020a04004b00440045004c0045004c> Tj ET"
     done)"

cid_font_pdf "$dir/tounicode-bare.pdf" \
  "2 beginbfrange <0003> <0003> <0020> <0044> <005d> [<0061> <0062> <0063>] endbfrange
3 beginbfchar <00c1> <00660069> <0a04> <062d064e0628064a0628064a0020> <0a01> <> endbfchar" \
  "BT /F1 12 Tf 50 700 Td <00c100440045004600030a010a04d83dde00> Tj ET" bare

# A Type 3 font whose glyph names no list knows: its codes map to nothing.
printf '500 0 0 0 400 700 d1 0 0 400 700 re f' > "$work/glyph-box"
for i in $(seq 1 30); do echo "BT /F3 12 Tf 50 $((780 - i * 20)) Td (abcabcab) Tj ET"; done \
  > "$work/unmapped-content"
padding >> "$work/unmapped-content"
page_objs
obj "$work/o3" '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R
  /Resources << /Font << /F3 5 0 R >> >> >>'
stream_obj "$work/o4" "" "$work/unmapped-content"
obj "$work/o5" '<< /Type /Font /Subtype /Type3 /FontBBox [0 0 500 700]
  /FontMatrix [0.001 0 0 0.001 0 0] /CharProcs << /glyphone 6 0 R /glyphtwo 6 0 R /glyphsix 6 0 R >>
  /Encoding << /Type /Encoding /Differences [97 /glyphone /glyphtwo /glyphsix] >>
  /FirstChar 97 /LastChar 99 /Widths [500 500 500] >>'
stream_obj "$work/o6" "" "$work/glyph-box"
hand_pdf "$dir/unmapped-type3.pdf" "$work"/o[1-6]

# A page of text in Helvetica with WinAnsi codes, and the same page with one letter mapped
# elsewhere through Differences: "z" (one in 70 characters) to Greek zeta or to a name no list
# knows, "o" (one in 12) to such a name.
for i in $(seq 1 45); do
  echo "BT /F1 10 Tf 40 $((780 - i * 16)) Td (Line $i: a quick brown fox jumps over the lazy dog, then runs back to the farm again) Tj ET"
done > "$work/lines-content"
lines_pdf() {  # OUT ENCODING
  page_objs
  obj "$work/o3" '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R
    /Resources << /Font << /F1 5 0 R >> >> >>'
  stream_obj "$work/o4" "" "$work/lines-content"
  obj "$work/o5" "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding $2 >>"
  hand_pdf "$1" "$work"/o[1-5]
}
lines_pdf "$dir/lines.pdf" /WinAnsiEncoding
lines_pdf "$dir/lines-z-changed.pdf" '<< /BaseEncoding /WinAnsiEncoding /Differences [122 /zeta] >>'
lines_pdf "$dir/lines-z-unmapped.pdf" '<< /BaseEncoding /WinAnsiEncoding /Differences [122 /glyphz] >>'
lines_pdf "$dir/lines-o-unmapped.pdf" '<< /BaseEncoding /WinAnsiEncoding /Differences [111 /glypho] >>'

# Text partly outside the media box, on the page and in a form drawn 500 points lower, and
# the same page with only what lies inside: readers and Ghostscript drop the rest. The font
# has widths: without them no glyph is judged off the page.
offpage_pdf() {  # OUT PAGE-CONTENT FORM-CONTENT
  page_objs
  obj "$work/o3" '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R
    /Resources << /Font << /F1 5 0 R >> /XObject << /Fm1 6 0 R >> >> >>'
  printf '%s\nq 1 0 0 1 0 -500 cm /Fm1 Do Q\n' "$2" > "$work/offpage-content"
  stream_obj "$work/o4" "" "$work/offpage-content"
  obj "$work/o5" "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding
    /FirstChar 32 /LastChar 126 /Widths [$(widths 95)] >>"
  printf '%s' "$3" > "$work/offpage-form"
  stream_obj "$work/o6" "/Type /XObject /Subtype /Form /BBox [0 0 612 1292]
    /Resources << /Font << /F1 5 0 R >> >>" "$work/offpage-form"
  hand_pdf "$1" "$work"/o[1-6]
}
offpage_pdf "$dir/offpage.pdf" \
  "BT /F1 10 Tf 40 700 Td (Inside) Tj 600 0 Td (Outside) Tj ET BT /F1 10 Tf 40 -20 Td (Below) Tj ET" \
  "BT /F1 10 Tf 40 600 Td (Form inside) Tj ET BT /F1 10 Tf 40 100 Td (Form below) Tj ET"
offpage_pdf "$dir/offpage-cut.pdf" "BT /F1 10 Tf 40 700 Td (Inside) Tj ET" \
  "BT /F1 10 Tf 40 600 Td (Form inside) Tj ET"

# Marked content whose ActualText stands for the glyphs inside it (a logo drawn as capitals).
offpage_pdf "$dir/actualtext.pdf" \
  "/Span << /MCID 0 /ActualText <FEFF004C00610054006500580020> >> BDC BT /F1 10 Tf 40 700 Td (LATEX) Tj ET EMC BT /F1 10 Tf 40 680 Td (after) Tj ET" \
  ""

# A varied page image and the same page with it blank.
ffmpeg -v error -y -f lavfi -i "testsrc=size=320x240:rate=1" -frames:v 1 -vf format=gray \
  "$work/varied.png"
ffmpeg -v error -y -f lavfi -i "color=c=white:size=320x240:rate=1" -frames:v 1 -vf format=gray \
  "$work/blank.png"
img2pdf --pagesize A4 -o "$dir/image-varied.pdf" "$work/varied.png"
img2pdf --pagesize A4 -o "$dir/image-blank.pdf" "$work/blank.png"

# Annotations. annot_page OUT CONTENT ANNOTS...: one page (object 3) that draws CONTENT and
# lists the annotations, objects 7 on ("again:N" lists object N once more); object 5 is
# Helvetica, object 6 a grey appearance.
annot_page() {
  local out=$1 content=$2 refs="" files=() n=7 a
  shift 2
  rm -f "$work"/o*
  for a in "$@"; do
    case $a in again:*) refs="$refs ${a#again:} 0 R"; continue ;; esac
    refs="$refs $n 0 R"
    obj "$work/o$n" "$a"
    files+=("$work/o$n")
    n=$((n + 1))
  done
  printf '%s\n' "$content" > "$work/annot-content"
  page_objs
  obj "$work/o3" "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R
  /Resources << /Font << /F1 5 0 R >> >> /Annots [$refs ] >>"
  stream_obj "$work/o4" "" "$work/annot-content"
  obj "$work/o5" '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>'
  printf '0.8 g 0 0 400 200 re f' > "$work/appearance"
  stream_obj "$work/o6" "/Type /XObject /Subtype /Form /BBox [0 0 400 200]" "$work/appearance"
  hand_pdf "$dir/$out" "$work"/o[1-6] "${files[@]}"
}
note='/Type /Annot /Subtype /Text /Rect [50 700 70 720] /Contents (a note)'
annot_text="$(padding)
BT /F1 12 Tf 72 740 Td (A page with annotations.) Tj ET"
# What a viewer shows of them: a note, a hidden note, a Link that is NoView, a Popup, a
# Square listed twice and an Ink with the Print flag, so Text 1, Square 1 and Ink 1.
square='<< /Type /Annot /Subtype /Square /Rect [100 600 150 650] /F 4 >>'
shown_annots=("<< $note >>" "<< $note /F 2 >>"
  '<< /Type /Annot /Subtype /Link /Rect [50 500 150 520] /F 32 /A << /S /URI /URI (https://example.org/) >> >>'
  '<< /Type /Annot /Subtype /Popup /Rect [200 600 300 700] >>' "$square" again:11
  '<< /Type /Annot /Subtype /Ink /Rect [300 300 400 400] /F 4 /InkList [[300 300 400 400]] >>')
annot_page annots.pdf "$annot_text" "${shown_annots[@]}"
annot_page annots-no-ink.pdf "$annot_text" "${shown_annots[@]:0:6}"
# Kinds Ghostscript's pdfwrite drops, and a Link without the Print flag, which it keeps.
annot_page annot-caret.pdf "$annot_text" \
  '<< /Type /Annot /Subtype /Caret /Rect [100 600 120 620] /F 4 /C [1 0 0] /Contents (insert) /AP << /N 6 0 R >> >>'
annot_page annot-polygon.pdf "$annot_text" \
  '<< /Type /Annot /Subtype /Polygon /Rect [100 500 300 700] /F 4 /C [0 0 1] /Vertices [100 500 300 500 200 700] /AP << /N 6 0 R >> >>'
annot_page annot-link.pdf "$annot_text" \
  '<< /Type /Annot /Subtype /Link /Rect [72 735 250 755] /Border [0 0 1] /A << /S /URI /URI (https://example.org/) >> >>'
# A Watermark without flags that covers the page: its appearance is all the page shows.
annot_page annot-watermark.pdf "$(padding)" \
  '<< /Type /Annot /Subtype /Watermark /Rect [0 0 612 792] /Border [0 0 0] /AP << /N 6 0 R >> >>'

# A trailer without /Size: qpdf reads it, but its rewrite with object streams has a
# cross-reference stream it cannot read back. Offsets counted here, text kept uncompressed.
{
  content='BT /F1 12 Tf 72 720 Td (A trailer without its Size entry.) Tj ET'
  objs=('<< /Type /Catalog /Pages 2 0 R >>' '<< /Type /Pages /Kids [3 0 R] /Count 1 >>'
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>'
    "<< /Length ${#content} >>
stream
$content
endstream"
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>')
  body='%PDF-1.4'$'\n'
  offsets=()
  for i in "${!objs[@]}"; do
    offsets+=("${#body}")
    body+="$((i + 1)) 0 obj"$'\n'"${objs[$i]}"$'\n'"endobj"$'\n'
  done
  printf '%s' "$body"
  printf 'xref\n0 %d\n0000000000 65535 f \n' $((${#objs[@]} + 1))
  for o in "${offsets[@]}"; do printf '%010d 00000 n \n' "$o"; done
  printf 'trailer\n<< /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' "${#body}"
} > "$dir/no-size.pdf"

# A page tree without pages: qpdf rewrites it without complaint into a file with no page.
# It has its cross-reference table, which qpdf would not rebuild for a file without pages.
h=$'%PDF-1.7\n'
o1=$'1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n'
o2=$'2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\n'
printf '%s%s%sxref\n0 3\n0000000000 65535 f \n%010d 00000 n \n%010d 00000 n \ntrailer << /Size 3 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' \
  "$h" "$o1" "$o2" "${#h}" "$((${#h} + ${#o1}))" "$((${#h} + ${#o1} + ${#o2}))" \
  > "$dir/no-pages.pdf"

# Damaged inputs.
head -c 3000 /dev/urandom > "$dir/random.bin"
head -c "$(($(stat -c %s "$dir/text.pdf") / 3))" "$dir/text.pdf" > "$dir/truncated.pdf"
: > "$dir/empty.pdf"

touch "$marker"
