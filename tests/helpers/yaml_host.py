"""The host's YAML dumper as the oracle for ours, with the one place where we
write differently on purpose."""

import yaml


class NelQuotingDumper(yaml.SafeDumper):
    """PyYAML's safe dumper, but a text holding a NEL is written double-quoted,
    the NEL as "\\N". PyYAML writes it raw, and every reader then makes it a
    line feed or a space (decision E27)."""

    def analyze_scalar(self, scalar):
        analysis = super().analyze_scalar(scalar)
        if "\x85" in scalar:
            analysis.allow_flow_plain = analysis.allow_block_plain = False
            analysis.allow_single_quoted = analysis.allow_block = False
        return analysis


def host_dump(value, allow_unicode=True, sort_keys=False):
    """yaml.safe_dump(value, ...) with the NEL written so that it reads back."""
    return yaml.dump(value, Dumper=NelQuotingDumper, allow_unicode=allow_unicode, sort_keys=sort_keys)
