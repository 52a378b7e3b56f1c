# Plain-text help of one program from its manual page source (scdoc): the name line, then
# the SYNOPSIS, OPTIONS and KEYS sections, markup removed, source line breaks kept.
# `m24 help <program>` and `m24 <program> --help` print it.
#   awk -v page=m24-adc_record -f help.awk docs/man/m24-adc_record.1.scd
BEGIN { section = ""; literal = 0; blank = 0; heading = 0 }

# Bold (*) and underline (_) marks removed as scdoc reads them: a backslash makes the next
# character plain; an underscore inside a word (desc_dump) is a plain character.
function plain(line,    out, i, c, next_c, last, underline) {
  out = ""; last = ""; underline = 0
  sub(/\+\+$/, "", line)
  for (i = 1; i <= length(line); i++) {
    c = substr(line, i, 1)
    next_c = substr(line, i + 1, 1)
    if (c == "\\") {
      i++
      out = out next_c; last = next_c
    } else if (c == "*") {
      continue
    } else if (c == "_" && (last !~ /[[:alnum:]]/ || (underline && next_c !~ /[[:alnum:]]/))) {
      underline = !underline
    } else {
      out = out c; last = c
    }
  }
  return out
}

# Blank lines are kept one at a time, none straight after a heading.
function emit(text) {
  if (text == "") { blank = !heading; return }
  if (blank) print ""
  blank = 0; heading = 0
  print text
}

NR == 1 { next }
/^```/ { literal = !literal; next }
!literal && /^# / {
  section = substr($0, 3)
  if (section == "SYNOPSIS" || section == "OPTIONS" || section == "KEYS") {
    blank = 1
    emit(section)
    heading = 1
  }
  next
}
!literal && /^; / { next }
section == "NAME" && NF { emit(plain($0)); next }
section == "SYNOPSIS" || section == "OPTIONS" || section == "KEYS" {
  line = literal ? $0 : plain($0)
  indent = "    "
  while (line ~ /^\t/) { indent = indent "    "; line = substr(line, 2) }
  emit(line == "" ? "" : indent line)
}
END { blank = 1; emit("The manual page tells more: man " page) }
