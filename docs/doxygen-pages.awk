# Doxygen's input filter for the guides (README.md and the pages of docs/),
# which are written for a reader of the sources: it gives each heading below
# the title the anchor a reader's viewer gives it, prefixed with the page's
# name so that anchors stay unique across pages, points the links at those
# anchors, and turns links to files that are not pages of the reference into
# their text and path in the source tree. Lines keep their numbers, so that
# Doxygen's warnings name the document's own lines.

# The pages of the reference, by the name each is linked with.
function page(path) {
  sub(/^\.\.\//, "", path)
  sub(/^docs\//, "", path)
  if (path == "README.md") return "readme"
  if (path == "concepts.md" || path == "using.md" || path == "troubleshooting.md" ||
      path == "reference.md") {
    sub(/\.md$/, "", path)
    return path
  }
  return ""
}

# The anchor of a heading's text, as a viewer makes it: lower case, without
# punctuation, spaces to hyphens.
function slug(text) {
  text = tolower(text)
  gsub(/[^a-z0-9 _-]/, "", text)
  gsub(/ /, "-", text)
  return text
}

# A link's target in the source tree, from the document's directory.
function source_path(target) {
  if (indocs) {
    if (target ~ /^\.\.\//) sub(/^\.\.\//, "", target)
    else target = "docs/" target
  }
  return target
}

BEGIN { fenced = 0 }
FNR == 1 {
  name = FILENAME
  sub(/^.*\//, "", name)
  indocs = (FILENAME ~ /(^|\/)docs\/[^\/]*$/)
  self = indocs ? page(name) : page(name == "README.md" ? name : "")
}
/^ *```/ { fenced = !fenced; print; next }
fenced { print; next }
{
  line = $0
  if (line ~ /^##+ /) {
    text = line
    sub(/^#+ /, "", text)
    line = line " {#" self "-" slug(text) "}"
  }
  out = ""
  while (match(line, /\[[^]]*\]\([^)]*\)/)) {
    link = substr(line, RSTART, RLENGTH)
    out = out substr(line, 1, RSTART - 1)
    line = substr(line, RSTART + RLENGTH)
    middle = index(link, "](")
    text = substr(link, 2, middle - 2)
    target = substr(link, middle + 2, length(link) - middle - 2)
    anchor = ""
    if (index(target, "#") > 0) {
      anchor = substr(target, index(target, "#") + 1)
      target = substr(target, 1, index(target, "#") - 1)
    }
    if (target ~ /^[a-z]+:/) {
      out = out link
    } else if (target == "") {
      out = out "[" text "](#" self "-" anchor ")"
    } else if (page(target) != "") {
      if (anchor != "") out = out "[" text "](#" page(target) "-" anchor ")"
      else out = out "[" text "](" target ")"
    } else {
      path = source_path(target)
      if (text == path || text == "`" path "`") out = out "`" path "`"
      else out = out text " (`" path "`)"
    }
  }
  print out line
}
