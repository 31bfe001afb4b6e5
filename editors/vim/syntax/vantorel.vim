" Vim syntax file for Vantorel programs (.vrl) and chamber modules (.plt).
" Keywords match whole words only, as the language's lexer does: `iff`, `self_` and
" `vacuum` are plain names.
if exists("b:current_syntax")
  finish
endif

syn case match
setlocal iskeyword=a-z,A-Z,48-57,_

syn keyword vantorelConditional if else match
syn keyword vantorelRepeat      orbit clip
syn keyword vantorelStatement   return jettison explore divert
syn keyword vantorelActor       spawn send to receive
syn keyword vantorelInclude     chamber dock as
syn keyword vantorelStructure   system capsule nextgroup=vantorelTypeName skipwhite
syn keyword vantorelStructure   fn
syn keyword vantorelStorage     extends nextgroup=vantorelTypeName skipwhite
syn keyword vantorelStorage     ref
syn keyword vantorelPermit      permit nextgroup=vantorelCapability skipwhite
syn keyword vantorelLaunch      launch
syn keyword vantorelSelf        self super
syn keyword vantorelBuiltin     transmit
syn keyword vantorelBoolean     true false
syn keyword vantorelVacuum      Vacuum

syn match vantorelTypeName   "\<[A-Za-z_][A-Za-z0-9_]*\>" contained
syn match vantorelCapability "\<[A-Za-z_][A-Za-z0-9_]*\%(\.[A-Za-z_][A-Za-z0-9_]*\)*" contained
" A capitalised name before `{` builds a capsule; before `=>` it tests for one.
syn match vantorelCapsuleName "\<\%(Vacuum\>\)\@![A-Z][A-Za-z0-9_]*\>\ze\s*\%({\|=>\)"
" Service calls: the operation after the dot may be spelt like a keyword (net.send).
syn match vantorelService "\<\%(fs\|net\|time\|proc\)\s*\.\s*[A-Za-z_][A-Za-z0-9_]*"
      \ contains=vantorelServiceModule
syn match vantorelServiceModule "\<\%(fs\|net\|time\|proc\)\>" contained

syn match vantorelNumber "\<[0-9]\+\%(\.[0-9]\+\)\="
syn match vantorelOperator "==\|!=\|<=\|>=\|=>\|[-+*/<>=]"
syn match vantorelError "[#$%&';?@\\^`~|]\|!\%(=\)\@!"

syn match vantorelEscape "\\." contained
syn region vantorelString start=+"+ skip=+\\.+ end=+"+ contains=vantorelEscape
syn match vantorelComment "//.*$" contains=@Spell

hi def link vantorelConditional   Conditional
hi def link vantorelRepeat        Repeat
hi def link vantorelStatement     Statement
hi def link vantorelActor         Keyword
hi def link vantorelInclude       Include
hi def link vantorelStructure     Structure
hi def link vantorelStorage       StorageClass
hi def link vantorelPermit        Keyword
hi def link vantorelLaunch        Keyword
hi def link vantorelSelf          Identifier
hi def link vantorelBuiltin       Function
hi def link vantorelBoolean       Boolean
hi def link vantorelVacuum        Constant
hi def link vantorelTypeName      Type
hi def link vantorelCapability    Type
hi def link vantorelCapsuleName   Type
hi def link vantorelService       Function
hi def link vantorelServiceModule Special
hi def link vantorelNumber        Number
hi def link vantorelOperator      Operator
hi def link vantorelError         Error
hi def link vantorelEscape        SpecialChar
hi def link vantorelString        String
hi def link vantorelComment       Comment

let b:current_syntax = "vantorel"
