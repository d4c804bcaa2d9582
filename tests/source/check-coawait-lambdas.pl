#!/usr/bin/perl
# Fails on a lambda written inside a co_await expression: GCC 12 destroys such a closure twice
# (seen under AddressSanitizer). Name the closure in a statement of its own, then co_await.
#   check-coawait-lambdas.pl FOLDER...
use strict;
use warnings;
use File::Find;

my @found;
find({ no_chdir => 1, wanted => sub {
    return unless /\.(cpp|h)$/;
    open(my $in, '<', $_) or die "$_: $!";
    local $/;
    my $text = <$in>;
    close $in;
    # Comments and string literals say nothing about the code.
    (my $code = $text) =~ s{//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"}{ my $s = $&; $s =~ s/[^\n]/ /g; $s }gse;
    while ($code =~ /\bco_await\b/g) {
        my $start = $-[0];
        # The expression runs to the end of its statement: a ; outside brackets.
        my ($depth, $i) = (0, pos($code));
        for (; $i < length $code; ++$i) {
            my $c = substr($code, $i, 1);
            if ($c =~ /[\(\[\{]/) { ++$depth }
            elsif ($c =~ /[\)\]\}]/) { last if --$depth < 0 }
            elsif ($c eq ';' && $depth == 0) { last }
        }
        my $expression = substr($code, $start, $i - $start);
        # A lambda: a capture list followed by parameters, a body, "mutable" or a return type.
        if ($expression =~ /(?<![\w\]\)])\[[^\[\]]*\]\s*(?:\(|\{|mutable\b|->)/) {
            my $line = 1 + (substr($code, 0, $start) =~ tr/\n//);
            push @found, "$File::Find::name:$line";
        }
    }
}}, @ARGV);

if (@found) {
    print "A lambda inside a co_await expression (GCC 12 destroys it twice; name it first):\n";
    print "  $_\n" for @found;
    exit 1;
}
print "No lambda inside a co_await expression.\n";
